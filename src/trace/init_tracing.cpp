/*
 * Builds the configured layers and makes them process-wide. build_subscriber creates the layers
 * and starts the console endpoint, while init_tracing claims the single installation, sets the
 * process hooks, registers the layers and publishes the result last. The terminate hook and the
 * exit handler reach the exporter through the published pointer, so they find null until
 * installation is complete.
 */
#include "trace/init_tracing.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "trace/propagation.h"

namespace vex::trace {

namespace {

// The return after the switch is reached just for a value outside the named levels, which then
// counts as Trace.
config::Level to_config_level(Level level) {
  switch (level) {
    case Level::Trace: return config::Level::Trace;
    case Level::Debug: return config::Level::Debug;
    case Level::Info: return config::Level::Info;
    case Level::Warn: return config::Level::Warn;
    case Level::Error: return config::Level::Error;
  }
  return config::Level::Trace;
}

// Claimed at the start of init_tracing and not reset, so a failed attempt also uses up the one
// installation.
std::atomic<bool> g_installing{false};
std::unique_ptr<Subscriber> g_subscriber;
// Non-owning view of g_subscriber, stored once the layers are registered; readers need no lock.
std::atomic<const Subscriber*> g_installed{nullptr};
std::terminate_handler g_previous_terminate = nullptr;

void report_terminate() {
  std::string what = "terminate called without an active exception";
  // Null when terminate was called without an exception in flight, for example by destroying a
  // joinable std::thread; the default text then stands.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  static const Callsite cs{"event", "vexilo::panic", Level::Error, __FILE__, __LINE__, false};
  if (cs.enabled()) dispatch_event(cs, what);
  if (const Subscriber* s = g_installed.load()) {
    // Flushes here because abort skips atexit handlers, so flush_at_exit wouldn't run on this
    // path. It comes after the event above and before the previous handler, which normally doesn't
    // return.
    if (s->otlp) s->otlp->shutdown();
  }
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there was no previous handler or it returned; a terminate handler must not return
  // to its caller.
  std::abort();
}

void flush_at_exit() {
  if (const Subscriber* s = g_installed.load()) {
    if (s->otlp) s->otlp->shutdown();
  }
}

}  // namespace

// The targets move into the closure, so the filter doesn't depend on the configuration's lifetime.
Filter targets_filter(config::Targets targets) {
  return [t = std::move(targets)](std::string_view target, Level level) {
    return t.enabled(target, to_config_level(level));
  };
}

LogStyle log_style(config::LogFormat format) {
  switch (format) {
    case config::LogFormat::Compact: return LogStyle::Compact;
    case config::LogFormat::Json: return LogStyle::Json;
    case config::LogFormat::Normal: return LogStyle::Normal;
    case config::LogFormat::Pretty: return LogStyle::Pretty;
  }
  return LogStyle::Normal;
}

std::vector<std::shared_ptr<Layer>> Subscriber::layers() const {
  std::vector<std::shared_ptr<Layer>> out{log};
  if (console) out.push_back(console->layer);
  if (otlp) out.push_back(otlp);
  return out;
}

Result<Subscriber, DynError> build_subscriber(const config::Tracing& tracing, LineSink sink) {
  Subscriber sub;
  if (tracing.console.address) {
    // Printed directly, before the first log line, so operators see it whatever the filter.
    sink(fmt::format("Starting console on {}\n", tracing.console.address->to_string()));
  }
  sub.log = std::make_shared<LogLayer>(log_style(tracing.logging.format),
                                       targets_filter(tracing.logging.targets), sink);
  if (tracing.console.address) {
    auto console = start_console(*tracing.console.address, tracing.console.buffer_capacity);
    // An early return discards `sub`; no layer has been registered yet.
    if (!console) return Err(std::move(console.error()));
    sub.console = std::move(*console);
  }
  if (tracing.opentelemetry.url) {
    const std::string& url = tracing.opentelemetry.url->str();
    // Checked before the exporter is made, so an unsuitable scheme comes back as an error that
    // names it. A console started above is destroyed along with `sub`.
    if (!OtlpLayer::grpc_target(url)) {
      return Err(DynError::msg(fmt::format(
          "OpenTelemetry export needs an http or https URL, not {}",
          tracing.opentelemetry.url->scheme())));
    }
    OtlpOptions options;
    options.url = url;
    options.service_name = tracing.opentelemetry.service_name;
    sub.otlp = std::make_shared<OtlpLayer>(std::move(options),
                                           targets_filter(tracing.opentelemetry.targets));
  }
  return sub;
}

Result<void, DynError> init_tracing(const config::Tracing& tracing) {
  // exchange sets the flag and returns its old value in one step: of two racing callers, one sees
  // false and goes on, the other sees true and fails.
  if (g_installing.exchange(true)) {
    return Err(DynError::msg("The global tracing subscriber is already installed"));
  }
  // The previous handler is kept so that report_terminate can chain to it. The hook and the
  // propagator stay in place even if the build below fails.
  g_previous_terminate = std::set_terminate(&report_terminate);
  install_w3c_propagator();
  auto sub = build_subscriber(tracing);
  if (!sub) return Err(std::move(sub.error()));
  g_subscriber = std::make_unique<Subscriber>(std::move(*sub));
  for (const auto& layer : g_subscriber->layers()) add_layer(layer);
  if (g_subscriber->otlp) {
    // A raw pointer is handed over; g_subscriber keeps the exporter alive behind it until static
    // destruction.
    set_context_store(g_subscriber->otlp.get());
    // Registered after g_subscriber was initialised, so at exit the handler runs before that
    // object is destroyed.
    std::atexit(&flush_at_exit);
  }
  g_installed.store(g_subscriber.get());
  return {};
}

Result<void, DynError> install_tracing(const config::ConfigFile& config) {
  return init_tracing(config.tracing);
}

const Subscriber* installed_subscriber() noexcept { return g_installed.load(); }

void log_bridge(Level level, std::string message) {
  // One callsite for each level, since a callsite's level is fixed. The level is the index, so the
  // rows must follow the numeric order of Level, with Trace at 0 and Error at 4.
  static const Callsite sites[] = {
      {"event", "log", Level::Trace, __FILE__, __LINE__, false},
      {"event", "log", Level::Debug, __FILE__, __LINE__, false},
      {"event", "log", Level::Info, __FILE__, __LINE__, false},
      {"event", "log", Level::Warn, __FILE__, __LINE__, false},
      {"event", "log", Level::Error, __FILE__, __LINE__, false},
  };
  const Callsite& cs = sites[static_cast<int>(level)];
  if (cs.enabled()) dispatch_event(cs, std::move(message));
}

}  // namespace vex::trace
