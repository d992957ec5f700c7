// Stream adapters: bound, time, convert, measure and move streams of items, most of all
// byte streams (each item a Bytes chunk or an error).
//
// limit, timeout, map (map_err, map_ok) and metrics run inside their consumer's next() and
// never read ahead. send_stream and from_iterator put a channel and a second task between
// producer and consumer, and work ahead by at most the channel's capacity plus one waiting
// send.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/stream_error.h"
#include "core/result.h"
#include "future/future.h"
#include "rivlet/from_fn.h"
#include "rivlet/stream.h"
#include "stream/byte_stream.h"
#include "stream/chunked_bytes.h"
#include "stream/result_traits.h"
#include "sync/sync.h"

namespace vex {
namespace stream {

template <class T>
using BoxStream = rivlet::BoxStream<T>;

namespace detail {

template <class E>
class Limit final : public rivlet::Stream<Result<Bytes, E>> {
 public:
  Limit(std::uint64_t limit, ByteStream<E> inner) : limit_(limit), inner_(std::move(inner)) {}

  boost::asio::awaitable<std::optional<Result<Bytes, E>>> next() override {
    using Item = Result<Bytes, E>;
    if (done_) co_return std::nullopt;
    std::optional<Item> item = co_await inner_->next();
    if (!item) {
      done_ = true;
      co_return std::nullopt;
    }
    if (!item->has_value()) {
      done_ = true;  // the inner error is the last item
      co_return item;
    }
    count_ += item->value().size();
    if (count_ > limit_) {
      done_ = true;
      inner_.reset();  // pull nothing more; the crossing chunk is withheld
      co_return std::optional<Item>(Item(Err(E(LimitError()))));
    }
    co_return item;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  bool done_ = false;
  ByteStream<E> inner_;
};

template <class T>
class Timeout final : public rivlet::Stream<Result<T, TimeoutError>> {
 public:
  Timeout(std::chrono::steady_clock::duration d, BoxStream<T> inner)
      : duration_(d), inner_(std::move(inner)) {}

  boost::asio::awaitable<std::optional<Result<T, TimeoutError>>> next() override {
    namespace asio = boost::asio;
    using Item = Result<T, TimeoutError>;
    if (done_) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    if (!timer_) {
      timer_.emplace(ex, vex::detail::deadline_after(duration_));
    }
    if (timer_->expiry() <= std::chrono::steady_clock::now()) {
      // Past the deadline the inner stream still gets its turn first: an end it reaches
      // at once is an end; an item, or a wait, is cut off by the timeout.
      auto [order, e0, item] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(ex, inner_->next(), asio::deferred), asio::post(ex, asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 0 && !e0 && !item) {
        done_ = true;
        co_return std::nullopt;
      }
      co_return expire();
    }
    auto [order, e0, item, ec1] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, inner_->next(), asio::deferred),
            timer_->async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return expire();
    if (e0) std::rethrow_exception(e0);
    if (!item) {
      done_ = true;  // an end counts as an end, whenever it comes
      co_return std::nullopt;
    }
    co_return std::optional<Item>(Item(std::move(*item)));
  }

 private:
  std::optional<Result<T, TimeoutError>> expire() {
    done_ = true;
    inner_.reset();
    return Result<T, TimeoutError>(Err(TimeoutError()));
  }

  std::chrono::steady_clock::duration duration_;
  BoxStream<T> inner_;
  std::optional<boost::asio::steady_timer> timer_;
  bool done_ = false;
};

template <class In, class Out, class F>
class Map final : public rivlet::Stream<Out> {
 public:
  Map(BoxStream<In> inner, F f) : inner_(std::move(inner)), f_(std::move(f)) {}
  boost::asio::awaitable<std::optional<Out>> next() override {
    std::optional<In> item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    co_return std::optional<Out>(f_(std::move(*item)));
  }

 private:
  BoxStream<In> inner_;
  F f_;
};

template <class T>
class Metered final : public rivlet::Stream<T> {
 public:
  Metered(const char* name, BoxStream<T> inner) : guard_(name), inner_(std::move(inner)) {}
  boost::asio::awaitable<std::optional<T>> next() override {
    std::optional<T> item = co_await inner_->next();
    if (!item) guard_.complete();
    co_return item;
  }

 private:
  FutureMetricsGuard guard_;
  BoxStream<T> inner_;
};

// The receiving side of send_stream and from_iterator: every item from the channel, then,
// once the channel is closed and empty, the feeding task's end (its outcome discarded).
template <class T, class J>
class ChannelFed final : public rivlet::Stream<T> {
 public:
  ChannelFed(sync::Receiver<T> rx, sync::JoinHandle<J> job)
      : rx_(std::move(rx)), job_(std::move(job)) {}
  boost::asio::awaitable<std::optional<T>> next() override {
    if (done_) co_return std::nullopt;
    std::optional<T> item = co_await rx_.recv();
    if (!item) {
      done_ = true;
      auto ignored = co_await job_.join();  // a failure of the feeder ends the stream quietly
      (void)ignored;
    }
    co_return item;
  }

 private:
  sync::Receiver<T> rx_;
  sync::JoinHandle<J> job_;
  bool done_ = false;
};

template <class T>
boost::asio::awaitable<void> forward(BoxStream<T> inner, sync::Sender<T> tx) {
  while (std::optional<T> item = co_await inner->next()) {
    auto sent = co_await tx.send(std::move(*item));
    if (!sent.has_value()) break;  // the consumer is gone: drop the item and stop
  }
}

// The item type of a blocking iterator (`std::optional<T> next()`) or of a range.
template <class It>
struct IterItem {
  using type = std::decay_t<decltype(*std::begin(std::declval<It&>()))>;
};
template <class It>
  requires requires(It& i) { i.next(); }
struct IterItem<It> {
  using type = typename decltype(std::declval<It&>().next())::value_type;
};

}  // namespace detail

// Passes at most `limit` bytes: the chunk that makes the total exceed it is withheld and an
// error made from LimitError ("Resonse body larger than size limit") ends the stream. An
// inner error item also ends it.
template <class E>
ByteStream<E> limit(std::uint64_t limit, ByteStream<E> inner) {
  return std::make_unique<detail::Limit<E>>(limit, std::move(inner));
}

// Bounds the whole stream, from its first next() to its end, by `duration`: past the
// deadline the stream ends with TimeoutError ("Timeout in body"). Inner items, error items
// included, pass as values.
template <class T, class Rep, class Period>
BoxStream<Result<T, TimeoutError>> timeout(std::chrono::duration<Rep, Period> duration,
                                           BoxStream<T> inner) {
  auto d = std::chrono::duration<double>(duration).count() > 1e9
               ? std::chrono::steady_clock::duration::max()
               : std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  return std::make_unique<detail::Timeout<T>>(d, std::move(inner));
}

template <class T, class F>
auto map(BoxStream<T> inner, F f) -> BoxStream<std::invoke_result_t<F&, T&&>> {
  using Out = std::invoke_result_t<F&, T&&>;
  return std::make_unique<detail::Map<T, Out, F>>(std::move(inner), std::move(f));
}

// Converts every error item with f; values pass unchanged.
template <class T, class E, class F>
auto map_err(BoxStream<Result<T, E>> inner, F f)
    -> BoxStream<Result<T, std::invoke_result_t<F&, E&&>>> {
  using E2 = std::invoke_result_t<F&, E&&>;
  return map(std::move(inner), [f = std::move(f)](Result<T, E> r) mutable -> Result<T, E2> {
    if (r.has_value()) return Result<T, E2>(std::move(r).value());
    return Err(f(std::move(r).error()));
  });
}

// Converts every value item with f; errors pass unchanged.
template <class T, class E, class F>
auto map_ok(BoxStream<Result<T, E>> inner, F f)
    -> BoxStream<Result<std::invoke_result_t<F&, T&&>, E>> {
  using T2 = std::invoke_result_t<F&, T&&>;
  return map(std::move(inner), [f = std::move(f)](Result<T, E> r) mutable -> Result<T2, E> {
    if (!r.has_value()) return Err(std::move(r).error());
    return Result<T2, E>(f(std::move(r).value()));
  });
}

// Times the stream from this call to its drop into the histogram `name`, "complete" =
// "true" when the inner stream reached its end.
template <class T>
BoxStream<T> metrics(const char* name, BoxStream<T> inner) {
  return std::make_unique<detail::Metered<T>>(name, std::move(inner));
}

// Runs `inner` in a local task ("send-stream") on this thread and returns a stream of its
// items that holds only a channel end and the task's handle, so it may be moved to and read
// on another thread. The task runs at most one item ahead (one queued, one waiting send).
template <class T>
BoxStream<T> send_stream(BoxStream<T> inner) {
  auto [tx, rx] = sync::channel<T>(1);
  auto job = sync::spawn("send-stream", detail::forward(std::move(inner), std::move(tx)));
  return std::make_unique<detail::ChannelFed<T, void>>(std::move(rx), std::move(job));
}

// Runs a blocking iterator (an object with `std::optional<T> next()`, or a range) on the
// blocking pool ("blocking-iterator"), inside the caller's span, and returns a stream of
// its items. The job runs at most `size` items ahead plus one blocked send; it stops at the
// first send after the stream was dropped.
template <class It>
auto from_iterator(It iterator, std::size_t size) {
  using T = typename detail::IterItem<It>::type;
  auto [tx, rx] = sync::channel<T>(size);
  auto job = sync::spawn_blocking(
      "blocking-iterator", [it = std::move(iterator), tx = std::move(tx)]() mutable {
        if constexpr (requires { it.next(); }) {
          while (auto item = it.next()) {
            if (!tx.blocking_send(std::move(*item)).has_value()) break;
          }
        } else {
          for (auto&& item : it) {
            if (!tx.blocking_send(std::move(item)).has_value()) break;
          }
        }
        tx.reset();
        It drop = std::move(it);
      });
  return BoxStream<T>(std::make_unique<detail::ChannelFed<T, void>>(std::move(rx), std::move(job)));
}

}  // namespace stream
}  // namespace vex
