// The events of the migrations as "LEVEL message" lines, recorded while the object lives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "trace/trace.h"

namespace vex::testing {

class MigrationLog final : public trace::Layer {
 public:
  bool enabled(const trace::Callsite& cs) const override {
    if (cs.is_span) return std::string_view(cs.name) == "do_migrate_hash_04";
    return cs.level >= trace::Level::Info;
  }
  // The per-hash attempts of the upgrade: each one's stretch from its first entry to its
  // last exit, in event order; the most stretches that overlap.
  void on_enter(const trace::Span& span) override {
    std::lock_guard lock(mu_);
    auto [it, fresh] = stretches_.try_emplace(span.data()->id(), seq_, seq_);
    (void)it;
    (void)fresh;
    ++seq_;
  }
  void on_exit(const trace::Span& span) override {
    std::lock_guard lock(mu_);
    stretches_[span.data()->id()].second = seq_++;
  }
  int most_open_attempts() {
    std::lock_guard lock(mu_);
    int most = 0;
    for (const auto& [id, a] : stretches_) {
      int open = 0;
      for (const auto& [other, b] : stretches_) open += b.first <= a.first && a.first <= b.second;
      most = std::max(most, open);
    }
    return most;
  }
  void on_event(const trace::Event& ev) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(trace::level_name(ev.callsite.level)) + " " + ev.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count_starting(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::uint64_t seq_ = 0;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> stretches_;
};

struct ScopedMigrationLog {
  std::shared_ptr<MigrationLog> log = std::make_shared<MigrationLog>();
  ScopedMigrationLog() { trace::add_layer(log); }
  ~ScopedMigrationLog() { trace::remove_layer(log.get()); }
  MigrationLog* operator->() { return log.get(); }
};

}  // namespace vex::testing
