// rivlet: pull-based asynchronous streams.
//
// A Stream<T> hands out its items one at a time through next(), which completes with the
// next item or with none at the end. A stream only works when its consumer asks: nothing is
// read ahead. Cancelling a next() (per-operation cancellation) loses no item; the stream can
// be asked again.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace rivlet {

template <class T>
class Stream {
 public:
  using Item = T;
  virtual ~Stream() = default;
  virtual boost::asio::awaitable<std::optional<T>> next() = 0;
};

template <class T>
using BoxStream = std::unique_ptr<Stream<T>>;

// How a fallible item (a value or an error, std::expected-like) is read and made. The
// service specialises it for its own result type.
template <class Item>
struct ResultTraits;

// The next item of `s`, or none at the end.
template <class T>
boost::asio::awaitable<std::optional<T>> next(Stream<T>& s) {
  return s.next();
}

// For streams of fallible items: a value item becomes that value, an error item becomes
// that error, the end becomes none. Errors are not remembered; asking again after one asks
// the stream again.
template <class Item>
auto try_next(Stream<Item>& s)
    -> boost::asio::awaitable<typename ResultTraits<Item>::Next> {
  using Tr = ResultTraits<Item>;
  std::optional<Item> item = co_await s.next();
  if (!item) co_return Tr::end();
  co_return Tr::lift(std::move(*item));
}

// A handle that pulls from a stream it owns.
template <class T>
class Streamer {
 public:
  explicit Streamer(BoxStream<T> s) : s_(std::move(s)) {}
  boost::asio::awaitable<std::optional<T>> next() { return s_->next(); }
  auto try_next() { return rivlet::try_next(*s_); }
  Stream<T>& stream() noexcept { return *s_; }
  BoxStream<T> release() noexcept { return std::move(s_); }

 private:
  BoxStream<T> s_;
};

template <class T>
Streamer<T> into_streamer(BoxStream<T> s) {
  return Streamer<T>(std::move(s));
}

}  // namespace rivlet
