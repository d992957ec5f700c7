// StoreBackend: how the service keeps media bytes. Two stores implement it, FileStore (a
// directory tree) and ObjectStore (an S3-compatible bucket); the configuration picks one at
// start-up, and every piece of code that uses a store is a template over the store type.
//
// Every operation takes the store as shared and read-only, may run concurrently on any
// thread, takes its arguments by value and fails with a StoreError. Each save stores the
// bytes under a new identifier that the store chooses and returns it. `to_bytes` is
// provided once here, over the store's own `to_stream` (derive from Provided<S>).
//
// ArcStore<S>, a shared handle to a store, is itself a store that forwards every operation
// unchanged: no span, metric, retry or conversion of its own.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/url.h"
#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/io_error.h"
#include "core/mime.h"
#include "core/result.h"
#include "repo/repo.h"
#include "stream/byte_stream.h"
#include "stream/chunked_bytes.h"

namespace vex::store {

// The store's key of one stored file: a path relative to the root directory in the file
// store, an object key in the object store.
using Identifier = repo::Identifier;
// What the reading operations stream; read failures arrive as error items.
using IoStream = ByteStream<IoError>;

template <class T>
using StoreResult = Result<T, StoreError>;
template <class T>
using StoreFuture = boost::asio::awaitable<Result<T, StoreError>>;

// An asynchronous byte reader: read_some fills a prefix of the buffer and gives its length,
// 0 at the end of input, or an I/O failure.
template <class R>
concept AsyncRead = requires(R& r, std::span<std::byte> buf) {
  { r.read_some(buf) } -> std::same_as<boost::asio::awaitable<Result<std::size_t, IoError>>>;
};

// Reads a byte stream as an AsyncRead: the chunks in order, the next item pulled only when
// the current chunk is used up; an error item becomes that read's failure, the end of the
// stream the end of input.
class StreamReader {
 public:
  explicit StreamReader(IoStream stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf);

 private:
  IoStream stream_;
  Bytes chunk_;
  bool done_ = false;
};

// to_bytes for a store S that derives from Provided<S>.
template <class S>
class Provided {
 public:
  // The file, or the range, gathered into memory without copying the chunks. A failure to
  // open is the store's own; a failed read in the stream is ReadStream with that failure.
  StoreFuture<stream::ChunkedBytes> to_bytes(Identifier identifier,
                                             std::optional<std::uint64_t> from_start,
                                             std::optional<std::uint64_t> len) const {
    const S& self = static_cast<const S&>(*this);
    stream::ChunkedBytes out;
    StoreResult<IoStream> opened = co_await self.to_stream(std::move(identifier), from_start, len);
    if (!opened.has_value()) co_return Err(std::move(opened).error());
    IoStream s = std::move(opened).value();
    for (;;) {
      std::optional<Result<Bytes, IoError>> item = co_await s->next();
      if (!item) break;
      if (!item->has_value()) {
        co_return Err(StoreError(StoreError::ReadStream{std::move(*item).error()}));
      }
      out.add_bytes(std::move(*item).value());
    }
    s.reset();
    co_return out;
  }
};

// What every store offers. save_async_read is a template over the reader; it is checked
// here with StreamReader.
template <class S>
concept StoreBackend = requires(const S& s, Identifier id, std::optional<std::uint64_t> at,
                                MediaType ct, IoStream stream, Bytes bytes, StreamReader reader) {
  { s.health_check() } -> std::same_as<StoreFuture<void>>;
  { s.save_async_read(std::move(reader), ct) } -> std::same_as<StoreFuture<Identifier>>;
  { s.save_stream(std::move(stream), ct) } -> std::same_as<StoreFuture<Identifier>>;
  { s.save_bytes(bytes, ct) } -> std::same_as<StoreFuture<Identifier>>;
  { s.public_url(id) } -> std::same_as<std::optional<config::Url>>;
  { s.to_stream(id, at, at) } -> std::same_as<StoreFuture<IoStream>>;
  { s.to_bytes(id, at, at) } -> std::same_as<StoreFuture<stream::ChunkedBytes>>;
  { s.len(id) } -> std::same_as<StoreFuture<std::uint64_t>>;
  { s.remove(id) } -> std::same_as<StoreFuture<void>>;
};

// A shared handle to a store, itself a store: each operation is the target's, with the
// same arguments and the same result. Its to_bytes reads through its own to_stream.
template <class S>
class ArcStore : public Provided<ArcStore<S>> {
 public:
  explicit ArcStore(std::shared_ptr<const S> inner) : inner_(std::move(inner)) {}

  const S& inner() const noexcept { return *inner_; }
  const std::shared_ptr<const S>& shared() const noexcept { return inner_; }

  // Each forwarding call holds the target for as long as its operation runs, so the
  // handle itself may go before the awaitable is done.
  StoreFuture<void> health_check() const {
    auto target = inner_;
    co_return co_await target->health_check();
  }
  template <AsyncRead R>
  StoreFuture<Identifier> save_async_read(R reader, MediaType content_type) const {
    auto target = inner_;
    co_return co_await target->save_async_read(std::move(reader), std::move(content_type));
  }
  StoreFuture<Identifier> save_stream(IoStream stream, MediaType content_type) const {
    auto target = inner_;
    co_return co_await target->save_stream(std::move(stream), std::move(content_type));
  }
  StoreFuture<Identifier> save_bytes(Bytes bytes, MediaType content_type) const {
    auto target = inner_;
    co_return co_await target->save_bytes(std::move(bytes), std::move(content_type));
  }
  std::optional<config::Url> public_url(const Identifier& identifier) const {
    return inner_->public_url(identifier);
  }
  StoreFuture<IoStream> to_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                  std::optional<std::uint64_t> len) const {
    auto target = inner_;
    co_return co_await target->to_stream(std::move(identifier), from_start, len);
  }
  StoreFuture<std::uint64_t> len(Identifier identifier) const {
    auto target = inner_;
    co_return co_await target->len(std::move(identifier));
  }
  StoreFuture<void> remove(Identifier identifier) const {
    auto target = inner_;
    co_return co_await target->remove(std::move(identifier));
  }

 private:
  std::shared_ptr<const S> inner_;
};

template <class S>
ArcStore<S> arc(S store) {
  return ArcStore<S>(std::make_shared<const S>(std::move(store)));
}

}  // namespace vex::store
