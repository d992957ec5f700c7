// Process entry: parse the command line, build the configuration, install logging, tracing
// and metrics, then dispatch the subcommand.
#include <cstdio>
#include <string>
#include <utility>

#include "config/cli/args.h"
#include "config/cli/overrides.h"
#include "config/load.h"
#include "metrics/prometheus.h"
#include "trace/init_tracing.h"
#include "trace/trace.h"

namespace {

int fail(const std::string& report) {
  std::fprintf(stderr, "Error: %s\n", report.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  vex::cli::Overrides overrides = vex::cli::Args::parse(argc, argv).into_overrides();
  vex::config::ConfigSources sources;
  sources.overrides = std::move(overrides.config);
  sources.config_file = std::move(overrides.config_file);
  sources.save_to = std::move(overrides.save_to);
  auto config = vex::config::build_configuration(sources);
  if (!config) return fail(config.error().message());

  if (auto r = vex::trace::install_tracing(*config); !r) return fail(r.error().message());
  if (auto r = vex::metrics::install_metrics(config->metrics); !r) return fail(r.error().message());

  // The run sequence takes over here once the HTTP assembly is in place; until then the
  // process reports what it was asked to do, with secrets hidden.
  VEX_EVENT(vex::trace::Level::Info, "vexilo", "Operation: {}", vex::cli::debug_text(overrides.operation));
  VEX_EVENT(vex::trace::Level::Debug, "vexilo", "Configuration: {}", vex::config::debug_text(*config));
  return 0;
}
