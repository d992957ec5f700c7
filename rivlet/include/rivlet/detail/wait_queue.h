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
#include <map>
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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace rivlet::detail {

// Whether an execution context still takes the wake-ups of its parked waiters. A waker on
// another thread may take a waiter out of its queue just before the waiter's context shuts
// down; it posts while holding `mu`, and the shutdown closes the gate under `mu` first, so a
// post either lands in the context's queue before the context drops its operations, or
// finds the gate closed.
struct ContextGate {
  std::mutex mu;
  bool open = true;
};

// A parked waiter: its completion handler, the executor it must resume on, and the gate of
// that executor's context (none when the waiter is woken on its own thread at once).
struct WaitHandler {
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler;
  boost::asio::any_io_executor executor;
  std::shared_ptr<ContextGate> gate;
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

// The waiters that tasks of one execution context (a thread's io_context) keep parked.
//
// A parked handler owns its coroutine's frames, and the queue holding it belongs to the
// object waited on, which those frames often hold in turn (a task waiting on a notifier of
// the repository it holds): such a cycle is never destroyed by anything else. When the
// context shuts down, as its io_context is destroyed, every waiter its tasks still have
// parked is taken out of its queue and dropped, as the context drops its own pending
// operations: the frames unwind and release what they hold.
class ParkedWaiters final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaiters(boost::asio::execution_context& ctx) : service(ctx) {}

  const std::shared_ptr<ContextGate>& gate() const noexcept { return gate_; }

  // Records the waiter parked as `wait_id` in `queue`, which `mu` guards and `owner` keeps
  // alive. Called with `mu` held, so that no waker can resume the waiter before it is known.
  std::uint64_t add(std::shared_ptr<const void> owner, std::mutex& mu, WaitQueue& queue,
                    std::uint64_t wait_id) {
    std::lock_guard lock(mu_);
    std::uint64_t key = next_key_++;
    entries_.emplace(key, Entry{std::move(owner), &mu, &queue, wait_id});
    return key;
  }
  // The waiter has resumed, or its frame is gone.
  void forget(std::uint64_t key) noexcept {
    std::shared_ptr<const void> owner;
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    owner = std::move(it->second.owner);  // released after the lock
    entries_.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<const void> owner;
    std::mutex* mu;
    WaitQueue* queue;
    std::uint64_t wait_id;
  };

  void shutdown() override {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = false;
    }
    for (;;) {
      Entry e;
      {
        std::lock_guard lock(mu_);
        if (entries_.empty()) return;
        auto it = entries_.begin();
        e = std::move(it->second);
        entries_.erase(it);
      }
      std::optional<WaitHandler> h = [&] {
        std::lock_guard lock(*e.mu);
        return e.queue->remove(e.wait_id);
      }();
      // Dropped outside every lock: the unwinding it starts may wake or forget others.
      h.reset();
    }
  }

  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_key_ = 1;
  std::shared_ptr<ContextGate> gate_ = std::make_shared<ContextGate>();
};

// Forgets a parked waiter when its coroutine resumes or its frame is destroyed.
class ParkedRecord {
 public:
  ParkedRecord() = default;
  ParkedRecord(const ParkedRecord&) = delete;
  ParkedRecord& operator=(const ParkedRecord&) = delete;
  ~ParkedRecord() { release(); }
  void set(ParkedWaiters& waiters, std::uint64_t key) noexcept {
    waiters_ = &waiters;
    key_ = key;
  }
  void release() noexcept {
    if (waiters_ != nullptr) waiters_->forget(key_);
    waiters_ = nullptr;
  }

 private:
  ParkedWaiters* waiters_ = nullptr;
  std::uint64_t key_ = 0;
};

// Keeps a waiter whose context has shut down: its frames can be neither resumed nor
// destroyed (their destructors would reach the context that is gone). Only a waker that
// races the end of that context gets here; the frames stay reachable, never run.
inline void keep_forever(WaitHandler w) {
  static std::mutex mu;
  static auto* kept = new std::vector<WaitHandler>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(w));
}

inline void post_resume(WaitHandler w, boost::system::error_code ec) {
  auto ex = std::move(w.executor);
  boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

// Resumes a parked waiter through its own executor, always by a post: never inside the
// waker's call (which may be another task, a destructor or a cancellation handler, and
// may hold another span). The post holds the context's gate (see ContextGate).
inline void wake(WaitHandler w, boost::system::error_code ec = {}) {
  if (!w.gate) {
    post_resume(std::move(w), ec);
    return;
  }
  std::shared_ptr<ContextGate> gate = w.gate;
  std::lock_guard lock(gate->mu);
  if (gate->open) {
    post_resume(std::move(w), ec);
  } else {
    keep_forever(std::move(w));
  }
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
// operation_aborted. A waiter still parked when its executor's context shuts down is
// dropped with it (see ParkedWaiters).
template <class Owner, class Ready>
boost::asio::awaitable<boost::system::error_code> park(std::shared_ptr<Owner> owner,
                                                        std::mutex& mu, WaitQueue& queue,
                                                        Ready ready, std::size_t want = 0) {
  namespace asio = boost::asio;
  ParkedRecord record;
  auto init = [&](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      wake(WaitHandler{std::move(handler), std::move(ex), nullptr});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto& waiters = asio::use_service<ParkedWaiters>(asio::query(ex, asio::execution::context));
    std::uint64_t id = queue.push(WaitHandler{std::move(handler), std::move(ex), waiters.gate()}, want);
    record.set(waiters, waiters.add(owner, mu, queue, id));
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
  record.release();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return ec;
}

}  // namespace rivlet::detail
