/*
 * Decodes a child's raw wait status with the POSIX wait macros and words the errors for commands
 * that cannot be started.
 */
#include "core/errors/process_error.h"

#include <cstring>
#include <sys/wait.h>

#include <fmt/format.h>

namespace vex {

bool ExitStatus::success() const noexcept { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::to_string() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  // Raw 139 is signal 11 plus the core flag 128, giving "signal: 11 (SIGSEGV) (core dumped)".
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
    // The glibc call returns null for signals without an abbreviation, such as real-time ones, so
    // only the number is printed.
    const char* abbrev = sigabbrev_np(sig);
    std::string out = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                             : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

namespace process_err {

std::string NotFound::message() const {
  return "Required command " + command + " not found, make sure it exists in vexilo' $PATH";
}

std::string PermissionDenied::message() const {
  return "Cannot run command " + command +
         " due to invalid permissions on binary, make sure the vexilo user has permission to "
         "run it";
}

}  // namespace process_err
}  // namespace vex
