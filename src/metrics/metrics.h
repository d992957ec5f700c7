// The metrics facade: counters, gauges and histograms with labels, recorded into the
// process-wide recorder when one is installed and skipped at the cost of one atomic load
// when none is. Registry is the in-process recorder that the Prometheus exporter reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vex::metrics {

struct Label {
  std::string key;
  std::string value;
  bool operator==(const Label&) const = default;
  auto operator<=>(const Label&) const = default;
};
// Labels of one series, kept sorted by key so that one set names one series.
using Labels = std::vector<Label>;
Labels make_labels(std::initializer_list<std::pair<std::string_view, std::string_view>> kv);

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void increment_counter(std::string_view name, const Labels& labels,
                                 std::uint64_t n) = 0;
  virtual void set_gauge(std::string_view name, const Labels& labels, double value) = 0;
  virtual void increment_gauge(std::string_view name, const Labels& labels, double delta) = 0;
  virtual void record_histogram(std::string_view name, const Labels& labels, double value) = 0;
};

// The process-wide recorder. Installing replaces the previous one; null removes it.
void set_recorder(std::shared_ptr<Recorder> recorder);
std::shared_ptr<Recorder> recorder();
// Cheap check for callers that would otherwise build labels for nothing.
bool has_recorder() noexcept;

void increment_counter(std::string_view name, std::uint64_t n = 1, const Labels& labels = {});
void set_gauge(std::string_view name, double value, const Labels& labels = {});
void increment_gauge(std::string_view name, double delta, const Labels& labels = {});
void record_histogram(std::string_view name, double value, const Labels& labels = {});

enum class Kind : std::uint8_t { Counter, Gauge, Histogram };

// One series as read back from a Registry.
struct Sample {
  Kind kind;
  std::string name;
  Labels labels;
  std::uint64_t counter = 0;                // Counter
  double gauge = 0;                         // Gauge
  std::uint64_t count = 0;                  // Histogram: number of samples
  double sum = 0;                           // Histogram: sum of samples
  std::vector<std::uint64_t> bucket_counts;  // Histogram: cumulative, one per bound
};

// An in-process recorder holding every series; safe from any thread.
class Registry final : public Recorder {
 public:
  // Histogram bucket upper bounds, ascending (the +Inf bucket is `count`).
  explicit Registry(std::vector<double> bounds = default_bounds());
  ~Registry() override;
  static std::vector<double> default_bounds();
  const std::vector<double>& bounds() const noexcept { return bounds_; }

  void increment_counter(std::string_view name, const Labels& labels, std::uint64_t n) override;
  void set_gauge(std::string_view name, const Labels& labels, double value) override;
  void increment_gauge(std::string_view name, const Labels& labels, double delta) override;
  void record_histogram(std::string_view name, const Labels& labels, double value) override;

  // Every series, ordered by name then labels.
  std::vector<Sample> snapshot() const;

 private:
  struct Series;
  Series& series(Kind kind, std::string_view name, const Labels& labels);

  // Series are found without building a key: (name, labels) views compare with the keys.
  struct KeyView {
    std::string_view name;
    const Labels* labels;
  };
  struct KeyLess {
    using is_transparent = void;
    using Key = std::pair<std::string, Labels>;
    static auto view(const Key& k) { return KeyView{k.first, &k.second}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = view(a), y = view(b);
      if (x.name != y.name) return x.name < y.name;
      return *x.labels < *y.labels;
    }
  };

  std::vector<double> bounds_;
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, Labels>, std::unique_ptr<Series>, KeyLess> series_;
};

}  // namespace vex::metrics
