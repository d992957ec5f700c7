// The text of a file under /proc, read with plain system calls. A process can end between the
// open and the read, and the read then fails with ESRCH: a standard file stream throws from
// inside its buffer for that, whatever its exception mask, and the test would abort. Here it
// is an empty text, as for a process already gone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vex::testing {

inline std::string proc_text(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace vex::testing
