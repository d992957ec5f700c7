// TaskName: the fixed set of names the service's tasks run under.
//
// A TaskName can only be made at compile time from one of the listed texts, so a task can
// never be spawned under a misspelt or unlisted name.
#pragma once

#include <string_view>

namespace vex::sync {

inline constexpr std::string_view kTaskNames[] = {
    "remove-tmpfile",
    "remove-tmpfolder",
    "send-stream",
    "blocking-iterator",
    "drain-payloads",
    "await-process",
    "cleanup-worker",
    "process-worker",
    "queue-cleanup",
    "ingest-media",
    "generate-variant",
    "upload-multipart-part",
    "postgres-migrations",
    "postgres-delegate-notifications",
    "postgres-notifications",
    "session-cleanup-hash",
    "session-cleanup-alias",
    "session-cleanup-identifier",
    "backgrounded-cleanup-identifier",
    "backgrounded-claim-upload",
    "glisk-io",
    "04-glisk-io",
    "migrate-hash-04",
};

// Kebab case: lower-case letters, digits and single inner hyphens.
constexpr bool is_kebab_case(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  char prev = 0;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && prev == '-')) return false;
    prev = c;
  }
  return true;
}

constexpr bool is_task_name(std::string_view s) {
  for (std::string_view n : kTaskNames) {
    if (n == s) return is_kebab_case(s);
  }
  return false;
}

class TaskName {
 public:
  // Fails to compile for a text outside kTaskNames.
  consteval TaskName(const char* name) : name_(name) {
    if (!is_task_name(name)) throw "not a task name of the service";
  }
  constexpr std::string_view view() const noexcept { return name_; }
  constexpr const char* c_str() const noexcept { return name_; }
  friend constexpr bool operator==(TaskName a, TaskName b) noexcept {
    return a.view() == b.view();
  }

 private:
  const char* name_;
};

}  // namespace vex::sync
