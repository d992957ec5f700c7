// Parked completion handlers of the stream hand-off and the synchronisation primitives.
//
// An owner (a primitive, a generator stream) keeps its waiters in a WaitQueue under its own
// mutex. A waiter is woken by posting its handler to the handler's own executor (never inline: the waker may be another
// thread, or hold the caller's span). Cancellation removes a waiter by id, so a cancellation
// handler that fires after the wake finds nothing and does nothing; the primitive stays
// usable either way.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace rivlet::detail {

// A parked waiter: its completion handler and the executor it must resume on.
struct WaitHandler {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;
};

class WaitQueue {
 public:
  struct Node {
    std::uint64_t id;
    std::size_t want;
    WaitHandler handler;
  };

  std::uint64_t push(WaitHandler h, std::size_t want = 0) {
    std::uint64_t id = next_id_++;
    nodes_.push_back(Node{id, want, std::move(h)});
    return id;
  }
  std::optional<WaitHandler> remove(std::uint64_t id) {
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->id == id) {
        WaitHandler h = std::move(it->handler);
        nodes_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }
  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  const Node& front() const { return nodes_.front(); }
  WaitHandler pop_front() {
    WaitHandler h = std::move(nodes_.front().handler);
    nodes_.pop_front();
    return h;
  }
  std::optional<WaitHandler> try_pop_front() {
    if (nodes_.empty()) return std::nullopt;
    return pop_front();
  }
  std::vector<WaitHandler> take_all() {
    std::vector<WaitHandler> out;
    out.reserve(nodes_.size());
    for (auto& n : nodes_) out.push_back(std::move(n.handler));
    nodes_.clear();
    return out;
  }

 private:
  // A list: removing a cancelled waiter must not move the others. Moving a parked handler
  // by assignment re-wraps it and re-registers its cancellation slot, which drops the
  // handler's removal callback and can destroy one that another thread is running.
  std::list<Node> nodes_;
  std::uint64_t next_id_ = 1;
};

// Resumes a parked waiter through its own executor, always by a post: never inside the
// waker's call (which may be another task, a destructor or a cancellation handler, and
// may hold another span).
inline void wake(WaitHandler w, boost::system::error_code ec = {}) {
  auto ex = std::move(w.executor);
  boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}
inline void wake(std::optional<WaitHandler> h, boost::system::error_code ec = {}) {
  if (h) wake(std::move(*h), ec);
}
inline void wake_all(std::vector<WaitHandler> hs, boost::system::error_code ec = {}) {
  for (auto& h : hs) wake(std::move(h), ec);
}

// Parks the calling coroutine in `queue` (a member of *owner, guarded by `mu`) unless
// `ready()`, called under `mu`, says there is no need to wait. Returns the code the waker
// passed (success unless it says otherwise); cancellation removes the waiter and throws
// operation_aborted.
template <class Owner, class Ready>
boost::asio::awaitable<boost::system::error_code> park(std::shared_ptr<Owner> owner,
                                                        std::mutex& mu, WaitQueue& queue,
                                                        Ready ready, std::size_t want = 0) {
  namespace asio = boost::asio;
  auto init = [&](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      wake(WaitHandler{std::move(handler), std::move(ex)});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::uint64_t id = queue.push(WaitHandler{std::move(handler), std::move(ex)}, want);
    if (slot.is_connected()) {
      slot.assign([owner, m = &mu, q = &queue, id](asio::cancellation_type) {
        std::unique_lock l(*m);
        auto h = q->remove(id);
        l.unlock();
        wake(std::move(h), asio::error::operation_aborted);
      });
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      init, token);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

}  // namespace rivlet::detail
