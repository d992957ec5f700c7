// Bytes and BytesMut: the byte buffers every body, chunk and file block moves in.
//
// Bytes is an immutable view into a reference-counted block: copying or slicing it copies no
// bytes, only the reference. BytesMut is a growable buffer with uninitialised spare capacity
// (reads fill it directly); freezing it, or splitting off its filled part, hands the bytes
// to a Bytes without copying them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vex {

class Bytes {
 public:
  Bytes() noexcept = default;

  // Copies the bytes into a new block.
  static Bytes copy_from(std::span<const std::byte> data);
  static Bytes copy_from(std::string_view text);
  // Takes ownership of the container's storage; no copy.
  static Bytes from_string(std::string text);
  static Bytes from_vector(std::vector<std::uint8_t> data);
  // A view of bytes with static storage duration; no allocation.
  static Bytes from_static(std::string_view text) noexcept;
  // A view into a block that `owner` keeps alive.
  Bytes(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const std::byte* data() const noexcept { return data_; }
  const char* chars() const noexcept { return reinterpret_cast<const char*>(data_); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::byte> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {chars(), size_}; }
  std::string to_string() const { return std::string(view()); }
  const std::byte* begin() const noexcept { return data_; }
  const std::byte* end() const noexcept { return data_ + size_; }
  std::byte operator[](std::size_t i) const noexcept { return data_[i]; }

  // The bytes [begin, end) of this view, sharing the block. Out-of-range bounds are clamped.
  Bytes slice(std::size_t begin, std::size_t end) const noexcept;
  Bytes slice_from(std::size_t begin) const noexcept { return slice(begin, size_); }
  // Drops the first n bytes (clamped) from this view.
  void advance(std::size_t n) noexcept;
  // Splits off and returns the first n bytes (clamped); this view keeps the rest.
  Bytes split_to(std::size_t n) noexcept;

  // True when both views share one block (used by tests of zero-copy paths).
  bool shares_block_with(const Bytes& other) const noexcept {
    return owner_ && owner_ == other.owner_;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() noexcept = default;
  explicit BytesMut(std::size_t capacity) { reserve(capacity); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return cap_; }
  std::byte* data() noexcept { return data_; }
  const std::byte* data() const noexcept { return data_; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Makes room for at least `additional` more bytes after the filled part. Frozen parts
  // keep their block; the buffer moves to a new one when it must grow.
  void reserve(std::size_t additional);
  // The uninitialised space after the filled part; fill it, then commit().
  std::span<std::byte> spare() noexcept { return {data_ + size_, cap_ - size_}; }
  // Marks n more bytes of the spare space as filled.
  void commit(std::size_t n) noexcept { size_ += n; }
  void extend(std::span<const std::byte> bytes);
  void extend(std::string_view text);
  void clear() noexcept { size_ = 0; }

  // Hands the filled bytes to a Bytes without copying; the buffer keeps its spare
  // capacity (in the same block) for further filling.
  Bytes split_freeze() noexcept;
  // Hands the filled bytes to a Bytes without copying and leaves the buffer empty.
  Bytes freeze() && noexcept;

 private:
  std::shared_ptr<std::byte[]> block_;
  std::byte* data_ = nullptr;  // start of the filled part inside block_
  std::size_t size_ = 0;
  std::size_t cap_ = 0;  // bytes from data_ to the end of block_
};

}  // namespace vex
