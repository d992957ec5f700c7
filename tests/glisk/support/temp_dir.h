// A unique temporary directory for one test, removed at the end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace glisk::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The pid separates test processes running at once and the counter separates objects within
    // one, as in glisk-test-812-0-… then glisk-test-812-1-….
    path_ = std::filesystem::temp_directory_path() /
            ("glisk-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing; a filesystem_error leaving this
    // destructor would terminate the test run.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Only joins the names; nothing is created on disk.
  std::filesystem::path operator/(const std::string& s) const { return path_ / s; }

 private:
  std::filesystem::path path_;
};

}  // namespace glisk::testing
