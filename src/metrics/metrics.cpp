/*
 * Routes metric calls to one replaceable process-wide recorder and implements Registry, which
 * keeps the values in memory. The free functions fetch the current recorder and forward to it, or
 * do nothing when there is none. Inside Registry a write first finds or creates its series, then
 * updates it without holding the map lock. snapshot() walks the same map and copies the values
 * out.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <bit>

namespace vex::metrics {

namespace {
std::atomic<bool> g_installed{false};

// Never destroyed: threads that outlive main may still record while the process exits.
std::atomic<std::shared_ptr<Recorder>>& slot() {
  static auto* s = new std::atomic<std::shared_ptr<Recorder>>();
  return *s;
}

// Atomic addition on a double kept as its bit pattern. A failed exchange reloads cur, so the sum
// is redone from the newest value and no concurrent delta is lost.
void add_double(std::atomic<std::uint64_t>& bits, double delta) {
  std::uint64_t cur = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(
                                              std::bit_cast<double>(cur) + delta),
                                     std::memory_order_relaxed)) {
  }
}
}  // namespace

Labels make_labels(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  Labels out;
  out.reserve(kv.size());
  for (const auto& [k, v] : kv) out.push_back({std::string(k), std::string(v)});
  std::sort(out.begin(), out.end());
  return out;
}

void set_recorder(std::shared_ptr<Recorder> r) {
  // On a first install a reader between these two stores sees the flag but an empty slot. It gets
  // null, which the forwarding functions treat as no recorder.
  g_installed.store(r != nullptr, std::memory_order_release);
  slot().store(std::move(r), std::memory_order_release);
}

std::shared_ptr<Recorder> recorder() {
  if (!g_installed.load(std::memory_order_acquire)) return nullptr;
  // The copy shares ownership, so a recorder replaced during a call lives until that call ends.
  return slot().load(std::memory_order_acquire);
}

bool has_recorder() noexcept { return g_installed.load(std::memory_order_relaxed); }

void increment_counter(std::string_view name, std::uint64_t n, const Labels& labels) {
  if (auto r = recorder()) r->increment_counter(name, labels, n);
}
void set_gauge(std::string_view name, double value, const Labels& labels) {
  if (auto r = recorder()) r->set_gauge(name, labels, value);
}
void increment_gauge(std::string_view name, double delta, const Labels& labels) {
  if (auto r = recorder()) r->increment_gauge(name, labels, delta);
}
void record_histogram(std::string_view name, double value, const Labels& labels) {
  if (auto r = recorder()) r->record_histogram(name, labels, value);
}

// The counter and gauge are updated without a lock; hist_mu guards count, sum and buckets so that
// they change together.
struct Registry::Series {
  Kind kind;
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::uint64_t> gauge_bits{0};
  std::mutex hist_mu;
  std::uint64_t count = 0;
  double sum = 0;
  std::vector<std::uint64_t> buckets;  // not cumulative
};

Registry::Registry(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // The binary search in record_histogram needs ascending bounds.
  std::sort(bounds_.begin(), bounds_.end());
}

Registry::~Registry() = default;

std::vector<double> Registry::default_bounds() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

Registry::Series& Registry::series(Kind kind, std::string_view name, const Labels& labels) {
  // Labels are sorted on the way in, whatever order the caller built them in.
  const Labels* use = &labels;
  Labels sorted;
  if (!std::is_sorted(labels.begin(), labels.end())) {
    sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    use = &sorted;
  }
  {
    // Fast path for an existing series. The shared lock must end with this block, because a
    // shared_mutex cannot be upgraded in place.
    std::shared_lock lock(mu_);
    auto it = series_.find(KeyView{name, use});
    if (it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Looked up again, since another thread may have added the series between the two locks. Entries
  // are never erased and sit behind unique_ptr, so the returned reference outlives the lock.
  auto& p = series_[std::make_pair(std::string(name), *use)];
  if (!p) {
    p = std::make_unique<Series>();
    p->kind = kind;
    p->buckets.assign(bounds_.size(), 0);
  }
  return *p;
}

void Registry::increment_counter(std::string_view name, const Labels& labels, std::uint64_t n) {
  series(Kind::Counter, name, labels).counter.fetch_add(n, std::memory_order_relaxed);
}

void Registry::set_gauge(std::string_view name, const Labels& labels, double value) {
  series(Kind::Gauge, name, labels)
      .gauge_bits.store(std::bit_cast<std::uint64_t>(value), std::memory_order_relaxed);
}

void Registry::increment_gauge(std::string_view name, const Labels& labels, double delta) {
  add_double(series(Kind::Gauge, name, labels).gauge_bits, delta);
}

void Registry::record_histogram(std::string_view name, const Labels& labels, double value) {
  Series& s = series(Kind::Histogram, name, labels);
  // Finds the first bound not below value, so bounds are inclusive. With the defaults 0.1 lands in
  // bucket 4 and 0.3 in bucket 6 (bound 0.5), while 12 shows only in count and sum.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), value);
  std::lock_guard lock(s.hist_mu);
  ++s.count;
  s.sum += value;
  if (at != bounds_.end()) ++s.buckets[static_cast<std::size_t>(at - bounds_.begin())];
}

std::vector<Sample> Registry::snapshot() const {
  // Holds back new series but not updates to existing ones, so two series may be read at slightly
  // different moments.
  std::shared_lock lock(mu_);
  std::vector<Sample> out;
  out.reserve(series_.size());
  for (const auto& [key, s] : series_) {
    Sample smp{s->kind, key.first, key.second};
    switch (s->kind) {
      case Kind::Counter: smp.counter = s->counter.load(std::memory_order_relaxed); break;
      case Kind::Gauge:
        smp.gauge = std::bit_cast<double>(s->gauge_bits.load(std::memory_order_relaxed));
        break;
      case Kind::Histogram: {
        std::lock_guard hl(s->hist_mu);
        smp.count = s->count;
        smp.sum = s->sum;
        std::uint64_t acc = 0;
        // Per-bucket counts become running totals: 2, 0, 3 gives 2, 2, 5.
        for (std::uint64_t b : s->buckets) smp.bucket_counts.push_back(acc += b);
        break;
      }
    }
    out.push_back(std::move(smp));
  }
  return out;
}

}  // namespace vex::metrics
