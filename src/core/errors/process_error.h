// ProcessError: running an external media tool failed.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/variant_error.h"
#include "core/io_error.h"

namespace vex {

// How a child process ended, from its raw wait status.
struct ExitStatus {
  // Zero decodes as a normal exit with code 0, so a default ExitStatus reports success.
  int raw = 0;

  // Takes the encoded value from waitpid, not an exit code: on Linux, exit code 1 arrives as 256,
  // while a plain 1 would read as killed by signal 1.
  static ExitStatus from_wait_status(int wait_status) { return ExitStatus{wait_status}; }
  bool success() const noexcept;
  // "exit status: 1", or "signal: 9 (SIGKILL)" for a process killed by a signal.
  std::string to_string() const;
};

namespace process_err {
struct NotFound {
  static constexpr std::string_view name = "NotFound";
  std::string command;
  std::string message() const;
  // VariantError adds the variant name and parentheses around this, giving NotFound("ffmpeg").
  std::string fields() const { return "\"" + command + "\""; }
};
struct PermissionDenied {
  static constexpr std::string_view name = "PermissionDenied";
  std::string command;
  std::string message() const;
  std::string fields() const { return "\"" + command + "\""; }
};
// With neither error nor fields, its log form is the bare name and it has no cause.
struct LimitReached {
  static constexpr std::string_view name = "LimitReached";
  static constexpr std::string_view msg = "Reached process spawn limit";
};
struct Timeout {
  static constexpr std::string_view name = "Timeout";
  std::string command;
  std::string message() const { return command + " timed out"; }
  std::string fields() const { return "\"" + command + "\""; }
};
// The process ran and ended, unlike NotFound or PermissionDenied. The wrapped errors test for this
// variant to tell rejected input from a failed run.
struct Status {
  static constexpr std::string_view name = "Status";
  std::string command;
  ExitStatus status;
  std::string message() const { return command + " Failed with " + status.to_string(); }
  std::string fields() const { return "\"" + command + "\", " + status.to_string(); }
};
// The IoError is the cause and also appears in the log form.
struct Other {
  static constexpr std::string_view name = "Other";
  static constexpr std::string_view msg = "Unknown process error";
  IoError error;
};
}  // namespace process_err

// A default-constructed ProcessError holds NotFound, the first alternative, with an empty command.
class ProcessError final
    : public VariantError<process_err::NotFound, process_err::PermissionDenied,
                          process_err::LimitReached, process_err::Timeout, process_err::Status,
                          process_err::Other> {
 public:
  using NotFound = process_err::NotFound;
  using PermissionDenied = process_err::PermissionDenied;
  using LimitReached = process_err::LimitReached;
  using Timeout = process_err::Timeout;
  using Status = process_err::Status;
  using Other = process_err::Other;
  using VariantError::VariantError;
};

}  // namespace vex
