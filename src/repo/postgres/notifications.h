// Notification delegation: one task reads the notifications that every connection's driver
// forwards and wakes the job-queue and upload waiters.
//
// "queue_status_channel" carries "<job id> <queue>": a new job id wakes one waiter of the
// queue (or leaves one pending wake-up); ids seen among the last `capacity` distinct ones
// are dropped, since every listening connection receives each notification and one job
// notifies on insert and on every status change. "upload_completion_channel" carries
// "<upload id>" and wakes every task waiting on the notifier registered for that id.
#pragma once

#include <cstddef>
#include <deque>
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
  // The live notifier registered for the upload, if any.
  std::shared_ptr<sync::Notify> upload(const UploadId& id);
  // Registers `n` for the upload, replacing an earlier registration.
  void register_upload(const UploadId& id, const std::shared_ptr<sync::Notify>& n);
  void remove_upload(const UploadId& id);
  std::size_t upload_entries() const;

 private:
  struct IdHash {
    std::size_t operator()(const UploadId& id) const noexcept;
  };
  mutable std::mutex queue_mu_;
  std::unordered_map<std::string, std::shared_ptr<sync::Notify>> queues_;
  mutable std::mutex upload_mu_;
  std::unordered_map<UploadId, std::weak_ptr<sync::Notify>, IdHash> uploads_;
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
// held the last reference to its notifier.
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

// The delegator's loop; ends when every sender of the channel is gone.
asio::awaitable<void> delegate_notifications(NotificationReceiver rx,
                                             std::shared_ptr<Notifiers> notifiers,
                                             std::size_t capacity);

}  // namespace vex::repo::postgres
