// Log output of the HTTP layer.
//
// The HTTP layer writes its few log lines through one sink so that the process can route them
// into its tracing output and tests can read them. Without a sink, WARN and ERROR lines go to
// standard error.
#pragma once

#include <functional>
#include <string_view>

namespace vex::http {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Installs the sink for the whole process; call before the server starts. An empty sink
// restores the default.
void set_log_sink(LogSink sink);

void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace vex::http
