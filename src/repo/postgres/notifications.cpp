#include "repo/postgres/notifications.h"

#include <cstring>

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
  return it == uploads_.end() ? nullptr : it->second.lock();
}

void Notifiers::register_upload(const UploadId& id, const std::shared_ptr<sync::Notify>& n) {
  std::lock_guard lock(upload_mu_);
  uploads_[id] = n;
}

void Notifiers::remove_upload(const UploadId& id) {
  std::lock_guard lock(upload_mu_);
  uploads_.erase(id);
}

std::size_t Notifiers::upload_entries() const {
  std::lock_guard lock(upload_mu_);
  return uploads_.size();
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
    : notifiers_(std::move(notifiers)), notify_(std::make_shared<sync::Notify>()), id_(id) {
  notifiers_->register_upload(id_, notify_);
}

UploadInterest::~UploadInterest() {
  if (!notify_) return;
  bool last = notify_.use_count() == 1;
  notify_.reset();
  if (last) notifiers_->remove_upload(id_);
}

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
