// Notification delegation: one task reads the notifications that every connection's driver
// forwards and wakes the job-queue and upload waiters.
//
// "queue_status_channel" carries "<job id> <queue>": a new job id wakes one waiter of the
// queue (or leaves one pending wake-up); ids seen among the last `capacity` distinct ones
// are dropped, since every listening connection receives each notification and one job
// notifies on insert and on every status change. "upload_completion_channel" carries
// "<upload id>" and wakes every task waiting on the notifier registered for that id.
//
// A listener session outside the pool keeps both channels subscribed for the repository's
// whole life. The pooled connections a wait or a pop subscribed come and go (a full pool
// gives an idle one's place to another loop, a statement given up on breaks its session,
// new ones are not subscribed), and a completion committed while none of them was left
// subscribed woke nobody: the waiter only saw it on its next re-read.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "repo/postgres/connection.h"
#include "sync/notify.h"

namespace vex::repo::postgres {

inline constexpr const char* kQueueChannel = "queue_status_channel";
inline constexpr const char* kUploadChannel = "upload_completion_channel";

// The notifiers the repository's waiters use, shared with the delegator.
class Notifiers {
 public:
  // The queue's notifier, made on first use; never removed.
  std::shared_ptr<sync::Notify> queue(const std::string& name);
  // The notifier registered for the upload, if any.
  std::shared_ptr<sync::Notify> upload(const UploadId& id);
  // Adds one interest in the upload and returns the notifier all its interests share, so a
  // completion wakes every waiter, whichever came or left in between.
  std::shared_ptr<sync::Notify> register_upload(const UploadId& id);
  // Drops one interest; the entry goes with the last.
  void remove_upload(const UploadId& id);
  std::size_t upload_entries() const;
  // Wakes every current upload waiter and leaves each queue one wake-up: they read again,
  // for what was notified while nobody listened.
  void wake_all();

 private:
  struct IdHash {
    std::size_t operator()(const UploadId& id) const noexcept;
  };
  mutable std::mutex queue_mu_;
  std::unordered_map<std::string, std::shared_ptr<sync::Notify>> queues_;
  mutable std::mutex upload_mu_;
  struct UploadEntry {
    std::shared_ptr<sync::Notify> notify;
    std::size_t interests = 0;
  };
  std::unordered_map<UploadId, UploadEntry, IdHash> uploads_;
};

class JobNotifierState {
 public:
  JobNotifierState(std::shared_ptr<Notifiers> notifiers, std::size_t capacity)
      : notifiers_(std::move(notifiers)), capacity_(capacity) {}
  void handle(std::string_view payload);

 private:
  std::shared_ptr<Notifiers> notifiers_;
  std::size_t capacity_;
  std::set<JobId> jobs_;
  std::deque<JobId> jobs_ordered_;
};

class UploadNotifierState {
 public:
  explicit UploadNotifierState(std::shared_ptr<Notifiers> notifiers)
      : notifiers_(std::move(notifiers)) {}
  void handle(std::string_view payload);

 private:
  std::shared_ptr<Notifiers> notifiers_;
};

// A waiter's registration for one upload; dropping it removes the upload's entry when it
// was the last interest in it.
class UploadInterest {
 public:
  UploadInterest(std::shared_ptr<Notifiers> notifiers, UploadId id);
  UploadInterest(UploadInterest&&) noexcept = default;
  UploadInterest& operator=(UploadInterest&&) = delete;
  ~UploadInterest();
  sync::Notify& notifier() const { return *notify_; }

 private:
  std::shared_ptr<Notifiers> notifiers_;
  std::shared_ptr<sync::Notify> notify_;
  UploadId id_;
};

// The listener session: opened by `open` (whose driver forwards into the delegator's channel),
// subscribed to both channels, watched (its driver sees a reset; a round trip each second
// shows it still answers), and opened again once lost. Each time it has subscribed it wakes
// every waiter, since what was notified before went unheard.
class Listener {
 public:
  using Open = std::function<asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>>()>;
  // Starts the listening task on the calling thread's task set.
  static std::shared_ptr<Listener> start(Open open, std::shared_ptr<Notifiers> notifiers);
  // Ends the task and closes its session.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The server process id of the subscribed session, 0 while there is none.
  int backend_pid() const noexcept;

  struct State;
  explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}

 private:
  std::shared_ptr<State> st_;
};

// The delegator's loop; ends when every sender of the channel is gone.
asio::awaitable<void> delegate_notifications(NotificationReceiver rx,
                                             std::shared_ptr<Notifiers> notifiers,
                                             std::size_t capacity);

}  // namespace vex::repo::postgres
