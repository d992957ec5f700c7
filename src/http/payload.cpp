#include "http/payload.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <string>

#include "http/local_event.h"
#include "sync/sync.h"

namespace vex::http {
namespace {

namespace asio = boost::asio;
#define VEX_PAYLOAD_TARGET "vexilo::middleware::payload"

// The channel and the bookkeeping of the draining task; all on one worker thread.
struct Drain {
  explicit Drain(const asio::any_io_executor& ex) : executor(ex), event(ex) {}
  asio::any_io_executor executor;
  LocalEvent event;
  std::deque<BodyPtr> waiting;
  bool closed = false;   // every sending side is gone
  bool aborted = false;  // the last holder of the task handle is gone
  std::size_t running = 0;
  std::size_t finished = 0;

  bool try_send(BodyPtr body) {
    if (closed || aborted || waiting.size() >= kDrainCapacity) return false;
    waiting.push_back(std::move(body));
    event.notify();
    return true;
  }
};

// A sending side; the channel closes when the last one is dropped.
struct Sender {
  explicit Sender(std::shared_ptr<Drain> d) : drain(std::move(d)) {}
  ~Sender() {
    drain->closed = true;
    drain->event.notify();
  }
  std::shared_ptr<Drain> drain;
};

// Aborts the draining task when the last holder lets go.
struct TaskHandle {
  explicit TaskHandle(std::shared_ptr<Drain> d) : drain(std::move(d)) {}
  ~TaskHandle() {
    drain->aborted = true;
    drain->waiting.clear();
    drain->event.notify();
  }
  std::shared_ptr<Drain> drain;
};

class WatchedPayload final : public BodyStream {
 public:
  WatchedPayload(BodyPtr inner, std::shared_ptr<Sender> tx)
      : inner_(std::move(inner)), tx_(std::move(tx)) {}
  ~WatchedPayload() override {
    if (!inner_) return;
    // A body its connection settles needs no drain: what has arrived of it is taken in at once,
    // and a connection whose body goes on is closed rather than parked behind a slow client.
    if (auto* own = dynamic_cast<SettlingBody*>(inner_.get()); own != nullptr && own->settle()) {
      VEX_EVENT(trace::Level::Debug, VEX_PAYLOAD_TARGET, "Dropped unclosed payload, settled by its connection");
      return;
    }
    VEX_EVENT(trace::Level::Warn, VEX_PAYLOAD_TARGET, "Dropped unclosed payload, draining");
    if (!tx_->drain->try_send(std::move(inner_)))
      VEX_EVENT(trace::Level::Error, VEX_PAYLOAD_TARGET,
                "Failed to send unclosed payload for draining");
  }

  asio::awaitable<BodyItem> next() override {
    if (!inner_) co_return std::nullopt;
    BodyItem item = co_await inner_->next();
    if (!item) inner_.reset();  // ended: nothing left to drain
    co_return item;
  }

 private:
  BodyPtr inner_;
  std::shared_ptr<Sender> tx_;
};

asio::awaitable<void> drain_one(std::shared_ptr<Drain> d, BodyPtr body) {
  // Every chunk and every error is discarded; a stream ends at its end or when it fails.
  while (!d->aborted) {
    BodyItem item = co_await body->next();
    if (!item || !*item) break;
  }
  body.reset();
  --d->running;
  ++d->finished;
  d->event.notify();
}

asio::awaitable<void> drain_task(std::shared_ptr<Drain> d) {
  while (true) {
    while (d->waiting.empty() && !d->closed && !d->aborted) co_await d->event.wait();
    if (d->aborted) co_return;
    if (d->waiting.empty()) break;  // closed
    BodyPtr body = std::move(d->waiting.front());
    d->waiting.pop_front();
    ++d->running;
    asio::co_spawn(d->executor, drain_one(d, std::move(body)), asio::detached);
    std::size_t count = d->finished;
    d->finished = 0;
    while (d->running > kDrainCapacity && !d->aborted) co_await d->event.wait();
    if (d->aborted) co_return;
    count += d->finished;
    d->finished = 0;
    if (count > 0)
      VEX_EVENT(trace::Level::Info, VEX_PAYLOAD_TARGET, "Drained {} dropped payloads", count);
  }
  while (d->running > 0 && !d->aborted) co_await d->event.wait();
}

}  // namespace

Middleware drain_payloads() {
  auto drain = std::make_shared<Drain>(rt::local_executor());
  sync::spawn("drain-payloads", drain_task(drain)).detach();
  auto tx = std::make_shared<Sender>(drain);
  auto handle = std::make_shared<TaskHandle>(drain);
  return [tx, handle](Request& req, const Handler& next) -> asio::awaitable<Response> {
    if (req.body()) req.body() = std::make_unique<WatchedPayload>(std::move(req.body()), tx);
    co_return co_await next(req);
  };
}

}  // namespace vex::http
