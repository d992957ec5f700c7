// Hooks over the real file layer for whole-database tests.
//
// FailingCalls fails (or throws at) the nth call that matches while it is armed. Journal
// mirrors every change a database makes under its directory into a simulated disk and turns
// it into crash images: what a power loss would leave, the synced state plus a seeded subset
// of the writes made since (kill -9 never loses those, a power cut does).
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "log/file.h"
#include "support/fault_fs.h"

namespace glisk::testing {

// Installed for its lifetime.
class ScopedHook {
 public:
  explicit ScopedHook(disk::Hook* h) { disk::set_hook(h); }
  ~ScopedHook() { disk::set_hook(nullptr); }
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;
};

class FailingCalls final : public disk::Hook {
 public:
  enum class Mode { Error, Throw };
  using Match = std::function<bool(const disk::CallInfo&)>;

  // From now on the `nth` (1-based) matching call fails with ENOSPC or throws std::bad_alloc;
  // nth 0 only counts.
  void arm(Match match, int nth, Mode mode) {
    std::lock_guard lk(mu_);
    match_ = std::move(match);
    nth_ = nth;
    mode_ = mode;
    seen_ = 0;
    hit_ = false;
  }
  void disarm() {
    std::lock_guard lk(mu_);
    match_ = nullptr;
  }
  int seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  bool hit() const {
    std::lock_guard lk(mu_);
    return hit_;
  }

  int before(const disk::CallInfo& c) override {
    std::unique_lock lk(mu_);
    if (!match_ || !match_(c)) return 0;
    if (++seen_ != nth_) return 0;
    hit_ = true;
    if (mode_ == Mode::Throw) {
      lk.unlock();
      throw std::bad_alloc();
    }
    return ENOSPC;
  }

 private:
  mutable std::mutex mu_;
  Match match_;
  int nth_ = 0;
  Mode mode_ = Mode::Error;
  int seen_ = 0;
  bool hit_ = false;
};

inline bool under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

class Journal final : public disk::Hook {
 public:
  // Starts from the files in `dir` as they are now, all taken as durable.
  explicit Journal(std::filesystem::path dir) : dir_(std::filesystem::absolute(dir).string()) {
    namespace fs = std::filesystem;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_directory()) {
        mirror_.mkdirs(e.path().string());
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      mirror_.set_contents(e.path().string(), std::move(bytes));
    }
    mirror_.mkdirs(dir_);
    mirror_.sync_dir(dir_);
  }

  void after(const disk::CallInfo& c) override {
    if (!under(c.path, dir_)) return;
    std::lock_guard lk(mu_);
    using disk::Call;
    switch (c.call) {
      case Call::Open: {
        std::unique_ptr<disk::File> f;
        if (mirror_.open(c.path, c.mode, f) == 0) files_[c.path] = std::move(f);
        break;
      }
      case Call::Pwrite: {
        std::size_t put = 0;
        file(c.path).pwrite(c.bytes, c.offset, put);
        break;
      }
      case Call::Datasync:
      case Call::Sync: file(c.path).sync(); break;
      case Call::Truncate: file(c.path).truncate(c.offset); break;
      case Call::Rename:
        mirror_.rename(c.path, *c.to);
        if (auto it = files_.find(c.path); it != files_.end()) {
          files_[*c.to] = std::move(it->second);
          files_.erase(c.path);
        }
        break;
      case Call::Unlink:
        mirror_.unlink(c.path);
        files_.erase(c.path);
        break;
      case Call::SyncDir: mirror_.sync_dir(c.path); break;
    }
  }

  // What a power cut now leaves, written out as a directory at `to`: without a seed only
  // what was synced, with one also a seeded half of the writes made since.
  void crash_image(const std::filesystem::path& to, std::optional<std::uint64_t> seed) const {
    std::unique_ptr<test::FaultFs> img;
    {
      std::lock_guard lk(mu_);
      img = mirror_.crash_image(seed);
    }
    write_out(*img, dir_, to);
  }

 private:
  disk::File& file(const std::string& path) {
    auto& f = files_[path];
    if (!f) mirror_.open(path, disk::OpenMode::ReadWrite, f);
    return *f;
  }
  static void write_out(test::FaultFs& img, const std::string& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to);
    std::vector<std::string> names;
    if (img.list(from, names) != 0) return;
    for (const auto& n : names) {
      std::string path = disk::join_path(from, n);
      if (!img.exists(path)) {
        write_out(img, path, to / n);
        continue;
      }
      auto bytes = img.contents(path);
      std::ofstream out(to / n, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }

  std::string dir_;
  mutable std::mutex mu_;
  test::FaultFs mirror_;
  std::map<std::string, std::unique_ptr<disk::File>> files_;
};

// Both at once: the journal sees what the failing hook let through.
class Hooks final : public disk::Hook {
 public:
  Hooks(disk::Hook& first, disk::Hook& second) : first_(first), second_(second) {}
  int before(const disk::CallInfo& c) override {
    if (int err = first_.before(c)) return err;
    return second_.before(c);
  }
  void after(const disk::CallInfo& c) override {
    first_.after(c);
    second_.after(c);
  }

 private:
  disk::Hook& first_;
  disk::Hook& second_;
};

}  // namespace glisk::testing
