/*
 * Turns a Registry snapshot into scrape text and serves it over HTTP. Samples are first grouped
 * into families by exposed name, then each family is written as its header lines followed by its
 * series. Each request renders afresh from the registry, so nothing is cached between scrapes.
 * install_metrics joins the two ends: one registry is both the process-wide recorder and the
 * source of the served page.
 */
#include "metrics/prometheus.h"

#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace vex::metrics {

namespace {

// The value sits between double quotes on a single line, so a raw quote or line feed would end it
// early, and a raw backslash would read as the start of an escape.
std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Help text is not quoted, so double quotes pass through unchanged.
std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// Returns nothing at all when there are no labels, so a plain series has no braces. The extra pair
// goes last, as in {path="x",le="0.5"}.
std::string label_set(const Labels& labels, std::string_view extra_key = {},
                      std::string_view extra_value = {}) {
  if (labels.empty() && extra_key.empty()) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& l : labels) {
    if (!first) out += ',';
    first = false;
    out += prometheus_name(l.key, true);
    out += "=\"";
    out += escape_label_value(l.value);
    out += '"';
  }
  if (!extra_key.empty()) {
    if (!first) out += ',';
    out += fmt::format("{}=\"{}\"", extra_key, extra_value);
  }
  out += '}';
  return out;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two underscores. An empty name becomes
// "_", and "5xx.rate" becomes "_5xx_rate".
std::string prometheus_name(std::string_view name, bool label) {
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) out += '_';
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || (!label && c == ':');
    out += ok ? c : '_';
  }
  return out;
}

std::string render_exposition(const Registry& registry) {
  // Families by their exposed name, so that names which differ only in punctuation still
  // form one contiguous family.
  struct Family {
    Kind kind;
    std::string help;
    std::vector<Sample> samples;
  };
  std::map<std::string, Family> families;
  for (Sample& s : registry.snapshot()) {
    std::string name = prometheus_name(s.name);
    // The suffix is not doubled: "jobs" becomes "jobs_total", and "jobs_total" stays as it is.
    if (s.kind == Kind::Counter && !name.ends_with("_total")) name += "_total";
    // The help text is the first sample's recorded name, before sanitising. It is copied here
    // because s is moved as a whole below.
    auto [it, fresh] = families.try_emplace(name, Family{s.kind, s.name, {}});
    // One name cannot be two kinds in the format; the later kind's series are left out.
    if (!fresh && it->second.kind != s.kind) continue;
    it->second.samples.push_back(std::move(s));
  }
  const auto& bounds = registry.bounds();
  std::string out;
  for (const auto& [name, fam] : families) {
    const char* type = fam.kind == Kind::Counter ? "counter"
                       : fam.kind == Kind::Gauge ? "gauge"
                                                 : "histogram";
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape_help(fam.help), name, type);
    for (const Sample& s : fam.samples) {
      switch (s.kind) {
        case Kind::Counter: out += fmt::format("{}{} {}\n", name, label_set(s.labels), s.counter); break;
        case Kind::Gauge: out += fmt::format("{}{} {}\n", name, label_set(s.labels), number(s.gauge)); break;
        case Kind::Histogram:
          for (std::size_t i = 0; i < bounds.size() && i < s.bucket_counts.size(); ++i) {
            out += fmt::format("{}_bucket{} {}\n", name, label_set(s.labels, "le", number(bounds[i])),
                               s.bucket_counts[i]);
          }
          // count includes samples above the last bound, so this line completes the cumulative
          // buckets.
          out += fmt::format("{}_bucket{} {}\n", name, label_set(s.labels, "le", "+Inf"), s.count);
          out += fmt::format("{}_sum{} {}\n", name, label_set(s.labels), number(s.sum));
          out += fmt::format("{}_count{} {}\n", name, label_set(s.labels), s.count);
          break;
      }
    }
  }
  return out;
}

Result<std::unique_ptr<PrometheusExporter>, DynError> PrometheusExporter::start(
    const config::SocketAddress& address, std::shared_ptr<Registry> registry) {
  // The captured shared_ptr keeps the registry alive for as long as the handler exists. The path
  // is ignored.
  auto handler = [registry](std::string_view) {
    return EndpointResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                            render_exposition(*registry)};
  };
  auto endpoint = HttpEndpoint::start(address, std::move(handler));
  if (!endpoint) return Err(DynError::msg(std::move(endpoint.error())));
  // The constructor is private, so make_unique cannot be used here.
  return std::unique_ptr<PrometheusExporter>(
      new PrometheusExporter(std::move(registry), std::move(*endpoint)));
}

Result<PrometheusExporter*, DynError> install_metrics(const config::Metrics& metrics) {
  // A missing address is a success holding a null exporter, so callers must check the pointer as
  // well as the result.
  if (!metrics.prometheus_address) return static_cast<PrometheusExporter*>(nullptr);
  static std::mutex mu;
  static std::unique_ptr<PrometheusExporter> installed;
  std::lock_guard lock(mu);
  if (installed) return Err(DynError::msg("A metrics recorder is already installed"));
  auto registry = std::make_shared<Registry>();
  // Started before the recorder is installed, so a failed start leaves the current recorder
  // untouched and a later call can try again.
  auto exporter = PrometheusExporter::start(*metrics.prometheus_address, registry);
  if (!exporter) return Err(std::move(exporter.error()));
  set_recorder(registry);
  installed = std::move(*exporter);
  // The static keeps ownership; the caller only borrows the pointer.
  return installed.get();
}

}  // namespace vex::metrics
