// Hasher: a byte reader that computes the SHA-256 digest and the size of everything read
// through it, so that content is hashed in the same pass that stores it. The bytes are
// hashed where the inner reader put them; nothing is copied but an incomplete block.
//
// The state is shared between the Hasher (moved into the store's save) and the handle the
// pipeline keeps; both live on one thread, one after the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/io_error.h"
#include "core/result.h"

namespace vex::ingest {

class HasherState {
 public:
  HasherState();
  ~HasherState();
  HasherState(const HasherState&) = delete;
  HasherState& operator=(const HasherState&) = delete;

  void update(std::span<const std::byte> bytes);
  std::uint64_t size() const noexcept { return size_; }

  struct Finished {
    std::array<std::uint8_t, 32> digest;
    std::uint64_t size;
  };
  // The digest of every byte fed so far and their count; the digest starts afresh
  // afterwards while the count is kept.
  Finished finalize();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  std::uint64_t size_ = 0;
};

template <class R>
class Hasher {
 public:
  explicit Hasher(R inner) : inner_(std::move(inner)), state_(std::make_shared<HasherState>()) {}

  // Another handle on the same state; take it before the Hasher moves into the save.
  std::shared_ptr<HasherState> shared_state() const { return state_; }

  // The inner reader's result unchanged; the bytes it delivered are hashed and counted.
  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    Result<std::size_t, IoError> n = co_await inner_.read_some(buf);
    if (n.has_value() && n.value() > 0) state_->update(buf.first(n.value()));
    co_return n;
  }

 private:
  R inner_;
  std::shared_ptr<HasherState> state_;
};

}  // namespace vex::ingest
