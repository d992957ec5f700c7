// Installation of logging and tracing at start-up, from the configuration's tracing section:
// log lines on standard output (format and filter), span traces for errors, and where
// configured the diagnostics console and OpenTelemetry export.
#pragma once

#include <memory>
#include <vector>

#include "config/config_file.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "trace/console.h"
#include "trace/log_layer.h"
#include "trace/otlp.h"
#include "trace/trace.h"

namespace vex::trace {

// A Targets text as a layer filter.
Filter targets_filter(config::Targets targets);
LogStyle log_style(config::LogFormat format);

// The layers the tracing section asks for, in order: log lines, then the console when its
// address is set, then OpenTelemetry export when its URL is set. Building prints
// "Starting console on <address>" to `sink` before anything else when the console is on.
// Span traces of errors need no layer of their own: errors capture the spans that are open.
struct Subscriber {
  std::shared_ptr<LogLayer> log;
  std::optional<Console> console;
  std::shared_ptr<OtlpLayer> otlp;

  std::vector<std::shared_ptr<Layer>> layers() const;
};
Result<Subscriber, DynError> build_subscriber(const config::Tracing& tracing,
                                              LineSink sink = stdout_sink());

// Installs the subscriber process-wide, with the terminate hook that reports an uncaught
// exception as an ERROR event, the bridge for other libraries' log records, and the W3C
// trace-context propagator. Once per process: a second call fails.
Result<void, DynError> init_tracing(const config::Tracing& tracing);
Result<void, DynError> install_tracing(const config::ConfigFile& config);

// The subscriber init_tracing installed (null before). Spans still queued for export are
// sent at normal process exit.
const Subscriber* installed_subscriber() noexcept;

// Log records of other libraries (libpq notices, libcurl diagnostics), as events with the
// target "log".
void log_bridge(Level level, std::string message);

}  // namespace vex::trace
