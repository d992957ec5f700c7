// The Prometheus exporter: the registry's series in the text exposition format (0.0.4), served
// over HTTP for scrapes, and its process-wide installation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config_file.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "metrics/http_endpoint.h"
#include "metrics/metrics.h"

namespace vex::metrics {

// A metric or label name as Prometheus allows it: every character outside [a-zA-Z0-9_:]
// (outside [a-zA-Z0-9_] for labels) becomes "_", and a leading digit gets a "_" before it.
// "vexilo.postgres.aliases.create" becomes "vexilo_postgres_aliases_create".
std::string prometheus_name(std::string_view name, bool label = false);

// Every series of the registry, one family per sanitised name with its HELP and TYPE lines.
// Counters carry the "_total" suffix of the format's convention; histograms their
// "_bucket" (with "le"), "_sum" and "_count" series.
std::string render_exposition(const Registry& registry);

class PrometheusExporter {
 public:
  // Listens on `address` and serves the scrape of `registry` at every path.
  static Result<std::unique_ptr<PrometheusExporter>, DynError> start(
      const config::SocketAddress& address, std::shared_ptr<Registry> registry);

  std::uint16_t port() const noexcept { return endpoint_->port(); }
  const std::shared_ptr<Registry>& registry() const noexcept { return registry_; }

 private:
  PrometheusExporter(std::shared_ptr<Registry> registry, std::unique_ptr<HttpEndpoint> endpoint)
      : registry_(std::move(registry)), endpoint_(std::move(endpoint)) {}
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<HttpEndpoint> endpoint_;
};

// When `metrics.prometheus_address` is set: a registry installed as the process-wide
// recorder, scraped on that address for the life of the process. When it is not: nothing is
// installed and no port is opened. Returns the running exporter (null when none).
Result<PrometheusExporter*, DynError> install_metrics(const config::Metrics& metrics);

}  // namespace vex::metrics
