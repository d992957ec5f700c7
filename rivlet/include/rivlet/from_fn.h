// Generator streams: a producer routine turned into a Stream.
//
// The producer is ordinary coroutine code that receives a Yielder and hands over each item
// with `co_await y.yield_(item)`. It runs as its own coroutine on the executor of the first
// next() call, and only while its consumer asks: after each item it waits in yield_ until
// the consumer asks for the next one. Each item is delivered exactly once. An exception
// that leaves the producer (other than its own cancellation) reaches the consumer's next()
// once; the stream has ended after it.
//
// Dropping the stream drops any undelivered item and cancels the producer wherever it
// waits (per-operation cancellation), so the producer unwinds and releases what it owns; a
// producer that goes on anyway fails at its next yield_.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "rivlet/detail/wait_queue.h"
#include "rivlet/stream.h"

namespace rivlet {

namespace detail {

template <class T>
struct GenState {
  std::mutex mu;
  std::optional<T> slot;
  std::exception_ptr error;
  bool started = false;
  bool finished = false;          // the producer's code has returned or thrown
  bool dropped = false;           // the stream is gone
  bool awaiting_demand = false;   // the producer waits in yield_ for the next ask
  bool demand = false;
  WaitQueue consumer;
  WaitQueue producer;
  boost::asio::cancellation_signal cancel;
  boost::asio::any_io_executor ex;
};

inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

template <class T>
class Yielder {
 public:
  explicit Yielder(std::shared_ptr<detail::GenState<T>> st) : st_(std::move(st)) {}
  Yielder(const Yielder&) = delete;
  Yielder& operator=(const Yielder&) = delete;

  // Hands `item` to the consumer and waits until it asks for the next one.
  boost::asio::awaitable<void> yield_(T item) {
    auto st = st_;
    std::optional<detail::WaitHandler> consumer;
    {
      std::unique_lock lock(st->mu);
      if (st->dropped) throw boost::system::system_error(boost::asio::error::operation_aborted);
      st->slot.emplace(std::move(item));
      st->awaiting_demand = true;
      st->demand = false;
      consumer = st->consumer.try_pop_front();
    }
    detail::wake(std::move(consumer));
    co_await detail::park(st, st->mu, st->producer, [&] {
      if (st->dropped || st->demand) {
        st->demand = false;
        return true;
      }
      return false;
    });
    std::lock_guard lock(st->mu);
    if (st->dropped) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

 private:
  std::shared_ptr<detail::GenState<T>> st_;
};

template <class T, class F>
class FromFn final : public Stream<T> {
 public:
  explicit FromFn(F producer)
      : st_(std::make_shared<detail::GenState<T>>()), producer_(std::move(producer)) {}
  FromFn(const FromFn&) = delete;
  FromFn& operator=(const FromFn&) = delete;

  ~FromFn() override {
    auto st = st_;
    std::optional<T> dropped_item;
    std::vector<detail::WaitHandler> parked;
    bool running;
    {
      std::lock_guard lock(st->mu);
      st->dropped = true;
      running = st->started && !st->finished;
      dropped_item.swap(st->slot);
      parked = st->producer.take_all();
    }
    detail::wake_all(std::move(parked));
    if (running) {
      // The producer may wait on something else entirely: cancel that wait, on the
      // producer's own executor, unless it has finished by then.
      boost::asio::post(st->ex, [st] {
        bool emit;
        {
          std::lock_guard lock(st->mu);
          emit = !st->finished;
        }
        if (emit) st->cancel.emit(boost::asio::cancellation_type::terminal);
      });
    }
  }

  boost::asio::awaitable<std::optional<T>> next() override {
    auto st = st_;
    bool start = false;
    {
      std::lock_guard lock(st->mu);
      if (!st->started) start = st->started = true;
    }
    if (start) {
      st->ex = co_await boost::asio::this_coro::executor;
      // The spawned task's cancellation state lives in st->cancel and is torn down after
      // its completion handler runs, so the handler keeps st alive and lets go of it only
      // from a later turn of the executor.
      boost::asio::co_spawn(
          st->ex, body(st, std::move(*producer_)),
          boost::asio::bind_cancellation_slot(
              st->cancel.slot(), [st](std::exception_ptr) mutable {
                auto ex = st->ex;
                boost::asio::post(ex, [keep = std::move(st)] {});
              }));
      producer_.reset();
    }
    for (;;) {
      std::optional<detail::WaitHandler> producer;
      {
        std::unique_lock lock(st->mu);
        if (st->slot) {
          std::optional<T> out(std::move(st->slot));
          st->slot.reset();
          co_return out;
        }
        if (st->error) {
          auto e = std::exchange(st->error, nullptr);
          lock.unlock();
          std::rethrow_exception(e);
        }
        if (st->finished) co_return std::nullopt;
        if (st->awaiting_demand) {
          st->awaiting_demand = false;
          st->demand = true;
          producer = st->producer.try_pop_front();
        }
      }
      detail::wake(std::move(producer));
      co_await detail::park(st, st->mu, st->consumer, [&] {
        return st->slot.has_value() || st->error || st->finished;
      });
    }
  }

 private:
  static boost::asio::awaitable<void> body(std::shared_ptr<detail::GenState<T>> st, F f) {
    std::exception_ptr err;
    {
      Yielder<T> y(st);
      try {
        co_await f(y);
      } catch (...) {
        err = std::current_exception();
      }
    }
    std::optional<detail::WaitHandler> consumer;
    {
      std::lock_guard lock(st->mu);
      st->finished = true;
      st->awaiting_demand = false;
      if (err && !st->dropped && !detail::is_cancellation(err)) st->error = err;
      consumer = st->consumer.try_pop_front();
    }
    detail::wake(std::move(consumer));
  }

  std::shared_ptr<detail::GenState<T>> st_;
  std::optional<F> producer_;
};

// A stream of the items the producer yields. `producer` is called once, with a Yielder<T>&,
// at the first next(), and returns an awaitable<void>.
template <class T, class F>
BoxStream<T> from_fn(F producer) {
  return std::make_unique<FromFn<T, F>>(std::move(producer));
}

// A stream of fallible items. The producer yields items (values) and returns a fallible
// awaitable result: an error result becomes the stream's last item, then the stream ends.
template <class Item, class F>
BoxStream<Item> try_from_fn(F producer) {
  using Tr = ResultTraits<Item>;
  return from_fn<Item>([p = std::move(producer)](Yielder<Item>& y) -> boost::asio::awaitable<void> {
    auto r = co_await p(y);
    if (!r.has_value()) co_await y.yield_(Tr::from_error(std::move(r).error()));
  });
}

}  // namespace rivlet
