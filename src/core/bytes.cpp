/*
 * Implements shared, immutable byte views and the growable buffer that feeds them. Both rely on a
 * reference-counted owner: a block is freed when its last holder goes, so even a small slice keeps
 * the whole block alive.
 */
#include "core/bytes.h"

#include <algorithm>
#include <cstring>

namespace vex {

Bytes Bytes::copy_from(std::span<const std::byte> data) {
  if (data.empty()) return Bytes();
  std::shared_ptr<std::byte[]> block(new std::byte[data.size()]);
  std::memcpy(block.get(), data.data(), data.size());
  const std::byte* p = block.get();
  return Bytes(std::move(block), p, data.size());
}

Bytes Bytes::copy_from(std::string_view text) {
  return copy_from(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

Bytes Bytes::from_string(std::string text) {
  if (text.empty()) return Bytes();
  auto owner = std::make_shared<const std::string>(std::move(text));
  // Read only after the move: a short string may keep its characters inside the object, so the
  // pointer must come from the final owner.
  const auto* p = reinterpret_cast<const std::byte*>(owner->data());
  std::size_t n = owner->size();
  return Bytes(std::move(owner), p, n);
}

Bytes Bytes::from_vector(std::vector<std::uint8_t> data) {
  if (data.empty()) return Bytes();
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  const auto* p = reinterpret_cast<const std::byte*>(owner->data());
  std::size_t n = owner->size();
  return Bytes(std::move(owner), p, n);
}

Bytes Bytes::from_static(std::string_view text) noexcept {
  // Without an owner nothing is kept alive, so text must outlast every view.
  return Bytes(nullptr, reinterpret_cast<const std::byte*>(text.data()), text.size());
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const noexcept {
  // Clamping end first keeps begin <= end, so the size cannot wrap: slice(6, 4) is empty.
  end = std::min(end, size_);
  begin = std::min(begin, end);
  return Bytes(owner_, data_ + begin, end - begin);
}

void Bytes::advance(std::size_t n) noexcept {
  n = std::min(n, size_);
  data_ += n;
  size_ -= n;
}

Bytes Bytes::split_to(std::size_t n) noexcept {
  Bytes head = slice(0, n);
  advance(head.size());
  return head;
}

void BytesMut::reserve(std::size_t additional) {
  if (cap_ - size_ >= additional) return;
  // At least doubles: with 60 of 64 bytes filled, asking for 10 gives max(70, 128) = 128.
  std::size_t want = std::max(size_ + additional, std::max<std::size_t>(cap_ * 2, 64));
  std::shared_ptr<std::byte[]> block(new std::byte[want]);
  if (size_ != 0) std::memcpy(block.get(), data_, size_);
  // Must follow the copy, as it may free the old block.
  block_ = std::move(block);
  data_ = block_.get();
  cap_ = want;
}

// The input must not view this buffer, because growing may free it.
void BytesMut::extend(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  reserve(bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void BytesMut::extend(std::string_view text) {
  extend(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

Bytes BytesMut::split_freeze() noexcept {
  if (size_ == 0) return Bytes();
  Bytes out(block_, data_, size_);
  // Moves past the frozen bytes so later writes cannot touch them: 10 filled of 64 leaves 54
  // spare.
  data_ += size_;
  cap_ -= size_;
  size_ = 0;
  return out;
}

Bytes BytesMut::freeze() && noexcept {
  Bytes out = split_freeze();
  block_.reset();
  data_ = nullptr;
  cap_ = 0;
  return out;
}

}  // namespace vex
