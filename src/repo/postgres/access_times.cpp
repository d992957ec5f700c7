/*
 * Keeps the last recorded access time per key in two maps under one mutex: record fills recorded_,
 * take moves it to writing_, and scheduled_ lets a single record call ask for a writer.
 */
#include "repo/postgres/access_times.h"

namespace vex::repo::postgres {

bool AccessTimes::record(Key key, DateTime accessed) {
  std::lock_guard lock(mu_);
  recorded_.insert_or_assign(std::move(key), accessed);
  if (scheduled_) return false;
  scheduled_ = true;
  return true;
}

std::optional<DateTime> AccessTimes::pending(const Key& key) const {
  std::lock_guard lock(mu_);
  if (auto it = recorded_.find(key); it != recorded_.end()) return it->second;
  if (auto it = writing_.find(key); it != writing_.end()) return it->second;
  return std::nullopt;
}

AccessTimes::Batch AccessTimes::take() {
  std::lock_guard lock(mu_);
  writing_ = std::move(recorded_);
  recorded_.clear();
  return writing_;
}

void AccessTimes::finished() {
  std::lock_guard lock(mu_);
  writing_.clear();
}

bool AccessTimes::rearm() {
  std::lock_guard lock(mu_);
  // Decided under record's lock: an entry added before keeps the writer going, one added after
  // schedules anew.
  scheduled_ = !recorded_.empty();
  return scheduled_;
}

void AccessTimes::forget(const Key& key) {
  std::lock_guard lock(mu_);
  recorded_.erase(key);
  writing_.erase(key);
}

AccessTimes::Batch AccessTimes::take_all() {
  std::lock_guard lock(mu_);
  Batch all = std::move(writing_);
  // Laid over the batch being written, because these times were recorded later.
  for (auto& [k, v] : recorded_) all.insert_or_assign(k, v);
  recorded_.clear();
  writing_.clear();
  scheduled_ = false;
  return all;
}

}  // namespace vex::repo::postgres
