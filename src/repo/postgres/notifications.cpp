#include "repo/postgres/notifications.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "future/future.h"
#include "sync/sync.h"

#include "metrics/metrics.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

std::size_t Notifiers::IdHash::operator()(const UploadId& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.id.bytes().data(), sizeof h);
  return h;
}

std::shared_ptr<sync::Notify> Notifiers::queue(const std::string& name) {
  std::lock_guard lock(queue_mu_);
  auto& slot = queues_[name];
  if (!slot) slot = std::make_shared<sync::Notify>();
  return slot;
}

std::shared_ptr<sync::Notify> Notifiers::upload(const UploadId& id) {
  std::lock_guard lock(upload_mu_);
  auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second.notify;
}

std::shared_ptr<sync::Notify> Notifiers::register_upload(const UploadId& id) {
  std::lock_guard lock(upload_mu_);
  UploadEntry& entry = uploads_[id];
  if (!entry.notify) entry.notify = std::make_shared<sync::Notify>();
  ++entry.interests;
  return entry.notify;
}

void Notifiers::remove_upload(const UploadId& id) {
  std::lock_guard lock(upload_mu_);
  auto it = uploads_.find(id);
  if (it != uploads_.end() && --it->second.interests == 0) uploads_.erase(it);
}

std::size_t Notifiers::upload_entries() const {
  std::lock_guard lock(upload_mu_);
  return uploads_.size();
}

void Notifiers::wake_all() {
  std::vector<std::shared_ptr<sync::Notify>> uploads, queues;
  {
    std::lock_guard lock(upload_mu_);
    for (const auto& [id, entry] : uploads_) uploads.push_back(entry.notify);
  }
  {
    std::lock_guard lock(queue_mu_);
    for (const auto& [name, n] : queues_) queues.push_back(n);
  }
  for (const auto& n : uploads) n->notify_waiters();
  for (const auto& n : queues) n->notify_one();
}

void JobNotifierState::handle(std::string_view payload) {
  auto space = payload.find(' ');
  if (space == std::string_view::npos) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Invalid queue payload {}", payload);
    return;
  }
  std::string_view id_text = payload.substr(0, space);
  std::string queue(payload.substr(space + 1));
  auto id = Uuid::try_parse(id_text);
  if (!id) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Invalid job ID {}", id_text);
    return;
  }
  JobId job{*id};
  if (!jobs_.insert(job).second) return;
  jobs_ordered_.push_back(job);
  if (jobs_ordered_.size() > capacity_) {
    jobs_.erase(jobs_ordered_.front());
    jobs_ordered_.pop_front();
  }
  notifiers_->queue(queue)->notify_one();
  metrics::increment_counter("vexilo.postgres.job-notifier.notified", 1,
                             metrics::make_labels({{"queue", queue}}));
}

void UploadNotifierState::handle(std::string_view payload) {
  auto id = Uuid::try_parse(payload);
  if (!id) {
    VEX_EVENT(trace::Level::Warn, kTarget, "Invalid upload id {}", payload);
    return;
  }
  auto n = notifiers_->upload(UploadId{*id});
  if (!n) return;
  n->notify_waiters();
  metrics::increment_counter("vexilo.postgres.upload-notifier.notified");
}

UploadInterest::UploadInterest(std::shared_ptr<Notifiers> notifiers, UploadId id)
    : notifiers_(std::move(notifiers)), notify_(notifiers_->register_upload(id)), id_(id) {}

UploadInterest::~UploadInterest() {
  // Moved from: the interest went with the move.
  if (!notify_) return;
  // Counted, not judged by the holders of the notifier: the delegator holds it while it
  // wakes it, and an entry kept then would stay in the map for good.
  notifiers_->remove_upload(id_);
  notify_.reset();
}

struct Listener::State {
  std::atomic<bool> stopped{false};
  std::atomic<int> pid{0};
  sync::Notify signal;
  std::mutex mu;
  std::shared_ptr<PgConnection> conn;
};

namespace {

using namespace std::chrono_literals;

// How often the session is looked at, and the pause before opening it again.
constexpr auto kListenerPoll = 1s;
// The bound of its open and of its subscription; one given up on is opened again.
constexpr auto kListenerLimit = 5s;
// The bound of the round trip that shows the session still answers. A session lost without
// a reset (a server that stopped answering, a partition) looks fine from this side; one that
// does not answer within it is opened again, so a loss is noticed within about 2.5 s.
constexpr auto kProbeLimit = 1500ms;

asio::awaitable<Result<Reply, StatementError>> subscribe(std::shared_ptr<PgConnection> c) {
  co_return co_await c->simple("LISTEN queue_status_channel; LISTEN upload_completion_channel;");
}

asio::awaitable<Result<Reply, StatementError>> probe(std::shared_ptr<PgConnection> c) {
  co_return co_await c->simple("SELECT 1");
}

asio::awaitable<void> listen_loop(std::shared_ptr<Listener::State> st, Listener::Open open,
                                  std::shared_ptr<Notifiers> notifiers) {
  auto pause = [&st]() -> asio::awaitable<void> {
    if (!st->stopped) co_await with_timeout(st->signal.notified(), kListenerPoll);
  };
  // A server out of reach is reported once, not at every attempt.
  bool warned = false;
  auto failed = [&warned](std::string_view what, const std::string& cause) {
    VEX_EVENT(warned ? trace::Level::Debug : trace::Level::Warn, kTarget,
              "Failed to {} the notification listener: {}", what, cause);
    warned = true;
  };
  while (!st->stopped) {
    auto opened = co_await with_timeout(open(), kListenerLimit);
    if (!opened || !*opened) {
      failed("open", opened ? opened->error() : std::string("timed out"));
      co_await pause();
      continue;
    }
    std::shared_ptr<PgConnection> conn = std::move(**opened);
    auto subscribed = co_await with_timeout(on_home(*conn, subscribe(conn)), kListenerLimit);
    const bool lived = subscribed && *subscribed;
    if (lived) {
      {
        std::lock_guard lock(st->mu);
        if (!st->stopped) st->conn = conn;
      }
      warned = false;
      notifiers->wake_all();
      // Shown only once the wake-up above is done, so whoever waits for it sees no later one.
      st->pid = conn->backend_pid();
      // Its driver marks it once the session is lost by a reset; a round trip each pause
      // shows it still answers.
      while (!st->stopped && conn->reusable()) {
        co_await pause();
        if (st->stopped || !conn->reusable()) break;
        auto answered = co_await with_timeout(on_home(*conn, probe(conn)), kProbeLimit);
        if (!answered || !*answered) {
          VEX_EVENT(trace::Level::Warn, kTarget, "The notification listener's session did not answer: {}",
                    answered ? answered->error().message() : std::string("timed out"));
          break;
        }
      }
      st->pid = 0;
      std::lock_guard lock(st->mu);
      st->conn.reset();
    } else {
      failed("subscribe", subscribed ? subscribed->error().message() : std::string("timed out"));
    }
    conn->close();
    // A session lost after it had subscribed is opened again at once: completions meanwhile
    // wake nobody. Failures pause, so a server out of reach is not asked in a tight loop.
    if (!lived) co_await pause();
  }
}

}  // namespace

std::shared_ptr<Listener> Listener::start(Open open, std::shared_ptr<Notifiers> notifiers) {
  auto st = std::make_shared<State>();
  sync::spawn("postgres-notifications", listen_loop(st, std::move(open), std::move(notifiers))).detach();
  return std::make_shared<Listener>(std::move(st));
}

Listener::~Listener() {
  st_->stopped = true;
  std::shared_ptr<PgConnection> conn;
  {
    std::lock_guard lock(st_->mu);
    conn = std::move(st_->conn);
  }
  if (conn) conn->close();
  st_->signal.notify_one();
}

int Listener::backend_pid() const noexcept { return st_->pid.load(); }

asio::awaitable<void> delegate_notifications(NotificationReceiver rx,
                                             std::shared_ptr<Notifiers> notifiers,
                                             std::size_t capacity) {
  JobNotifierState jobs(notifiers, capacity);
  UploadNotifierState uploads(notifiers);
  for (;;) {
    std::optional<PgNotification> n = co_await rx.recv();
    if (!n) {
      VEX_EVENT(trace::Level::Warn, kTarget, "Notification delegator shutting down");
      co_return;
    }
    metrics::increment_counter("vexilo.postgres.notification");
    if (n->channel == kQueueChannel) {
      jobs.handle(n->payload);
    } else if (n->channel == kUploadChannel) {
      uploads.handle(n->payload);
    } else {
      VEX_EVENT(trace::Level::Info, kTarget, "Unhandled postgres notification: {}: {}",
                n->channel, n->payload);
    }
  }
}

}  // namespace vex::repo::postgres
