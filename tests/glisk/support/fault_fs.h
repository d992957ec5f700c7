// A simulated disk behind the log's file layer.
//
// It keeps, per file, the bytes a reader sees now and the bytes that would survive a power
// loss (those covered by the last datasync/sync), and per directory which names are durable
// (after sync_dir). It records every mutating call, can fail the Nth call of a kind with a
// chosen errno, and builds crash images: synced state only, or synced state plus a seeded
// subset of the writes made since the last sync. kill -9 cannot show a lost sync because the
// kernel's page cache survives it; this can.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "log/file.h"

namespace glisk::test {

enum class Op { Pread, Pwrite, Datasync, Sync, Truncate, Rename, Unlink, Open, SyncDir, List };

struct OpRecord {
  Op op;
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class FaultFs final : public glisk::disk::Fs {
  struct Write {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  struct Inode {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> synced;
    std::vector<Write> unsynced;  // writes since the last sync, in order
  };

 public:
  FaultFs() = default;

  // Fails the `nth` (1-based, counted from now) call of `op` with `err`; `sticky` keeps failing
  // every later call of that kind too.
  void fail(Op op, int nth, int err, bool sticky = false) {
    std::lock_guard lk(mu_);
    faults_[op] = Fault{counts_[op] + nth, err, sticky};
  }
  void clear_faults() {
    std::lock_guard lk(mu_);
    faults_.clear();
  }
  std::vector<OpRecord> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::size_t count(Op op) const {
    std::lock_guard lk(mu_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

  // The visible content of a file (empty when missing).
  std::vector<std::uint8_t> contents(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = live_.find(path);
    return it == live_.end() ? std::vector<std::uint8_t>{} : it->second->data;
  }
  void set_contents(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    auto& ino = live_[path];
    if (!ino) ino = std::make_shared<Inode>();
    ino->data = bytes;
    ino->synced = std::move(bytes);
    ino->unsynced.clear();
    durable_[path] = ino;
  }
  bool exists(const std::string& path) const {
    std::lock_guard lk(mu_);
    return live_.count(path) != 0;
  }

  // What a power loss leaves now: durable names with their synced bytes. With a seed, each
  // write made since its file's last sync survives with probability 1/2 (in any order a disk
  // may have written it back), which models torn, out-of-order write-back.
  std::unique_ptr<FaultFs> crash_image(std::optional<std::uint64_t> seed = std::nullopt) const {
    std::lock_guard lk(mu_);
    auto img = std::make_unique<FaultFs>();
    img->dirs_ = dirs_;
    std::mt19937_64 rng(seed.value_or(0));
    std::map<const Inode*, std::shared_ptr<Inode>> copies;
    for (auto& [path, ino] : durable_) {
      auto& copy = copies[ino.get()];
      if (!copy) {
        copy = std::make_shared<Inode>();
        copy->data = ino->synced;
        if (seed) {
          for (auto& w : ino->unsynced) {
            if (rng() & 1) apply(copy->data, w.offset, w.bytes);
          }
        }
        copy->synced = copy->data;
      }
      img->live_[path] = copy;
      img->durable_[path] = copy;
    }
    return img;
  }

  int open(const std::string& path, glisk::disk::OpenMode mode,
           std::unique_ptr<glisk::disk::File>& out) override {
    std::lock_guard lk(mu_);
    if (int err = hit(Op::Open, path)) return err;
    auto it = live_.find(path);
    using glisk::disk::OpenMode;
    if (it == live_.end()) {
      if (mode == OpenMode::Read) return ENOENT;
      if (!dir_exists(glisk::disk::parent_dir(path))) return ENOENT;
      it = live_.emplace(path, std::make_shared<Inode>()).first;
    } else if (mode == OpenMode::CreateNew) {
      return EEXIST;
    } else if (mode == OpenMode::CreateTruncate) {
      it->second->data.clear();
      it->second->unsynced.push_back(Write{0, {}});
    }
    out = std::make_unique<FaultFile>(this, path, it->second);
    return 0;
  }
  int rename(const std::string& from, const std::string& to) override {
    std::lock_guard lk(mu_);
    if (int err = hit(Op::Rename, from, 0, 0)) return err;
    auto it = live_.find(from);
    if (it == live_.end()) return ENOENT;
    live_[to] = it->second;
    live_.erase(it);
    return 0;
  }
  int unlink(const std::string& path) override {
    std::lock_guard lk(mu_);
    if (int err = hit(Op::Unlink, path)) return err;
    return live_.erase(path) ? 0 : ENOENT;
  }
  int list(const std::string& dir, std::vector<std::string>& names) override {
    std::lock_guard lk(mu_);
    if (int err = hit(Op::List, dir)) return err;
    if (!dir_exists(dir)) return ENOENT;
    names.clear();
    for (auto& [path, ino] : live_) {
      if (glisk::disk::parent_dir(path) == dir) names.push_back(path.substr(dir.size() + 1));
    }
    for (auto& d : dirs_) {
      if (glisk::disk::parent_dir(d) == dir) names.push_back(d.substr(dir.size() + 1));
    }
    return 0;
  }
  int mkdirs(const std::string& dir) override {
    std::lock_guard lk(mu_);
    for (std::string d = dir; !d.empty() && d != "/"; d = glisk::disk::parent_dir(d)) dirs_.insert(d);
    return 0;
  }
  int sync_dir(const std::string& dir) override {
    std::lock_guard lk(mu_);
    if (int err = hit(Op::SyncDir, dir)) return err;
    for (auto it = durable_.begin(); it != durable_.end();) {
      if (glisk::disk::parent_dir(it->first) == dir && !live_.count(it->first)) {
        it = durable_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, ino] : live_) {
      if (glisk::disk::parent_dir(path) == dir) durable_[path] = ino;
    }
    return 0;
  }

 private:
  struct Fault {
    std::size_t at;
    int err;
    bool sticky;
  };

  class FaultFile final : public glisk::disk::File {
   public:
    FaultFile(FaultFs* fs, std::string path, std::shared_ptr<Inode> ino)
        : fs_(fs), path_(std::move(path)), ino_(std::move(ino)) {}
    int pread(std::span<std::uint8_t> buf, std::uint64_t offset, std::size_t& got) override {
      std::lock_guard lk(fs_->mu_);
      if (int err = fs_->hit(Op::Pread, path_, offset, buf.size(), false)) return err;
      const auto& d = ino_->data;
      got = offset >= d.size() ? 0 : std::min<std::uint64_t>(buf.size(), d.size() - offset);
      if (got) std::memcpy(buf.data(), d.data() + offset, got);
      return 0;
    }
    int pwrite(std::span<const std::uint8_t> buf, std::uint64_t offset, std::size_t& put) override {
      std::lock_guard lk(fs_->mu_);
      if (int err = fs_->hit(Op::Pwrite, path_, offset, buf.size())) return err;
      std::vector<std::uint8_t> bytes(buf.begin(), buf.end());
      apply(ino_->data, offset, bytes);
      ino_->unsynced.push_back(Write{offset, std::move(bytes)});
      put = buf.size();
      return 0;
    }
    int datasync() override { return do_sync(Op::Datasync); }
    int sync() override { return do_sync(Op::Sync); }
    int truncate(std::uint64_t length) override {
      std::lock_guard lk(fs_->mu_);
      if (int err = fs_->hit(Op::Truncate, path_, length, 0)) return err;
      ino_->data.resize(length);
      return 0;
    }
    int length(std::uint64_t& length) override {
      std::lock_guard lk(fs_->mu_);
      length = ino_->data.size();
      return 0;
    }

   private:
    int do_sync(Op op) {
      std::lock_guard lk(fs_->mu_);
      if (int err = fs_->hit(op, path_)) return err;
      ino_->synced = ino_->data;
      ino_->unsynced.clear();
      return 0;
    }
    FaultFs* fs_;
    std::string path_;
    std::shared_ptr<Inode> ino_;
  };

  static void apply(std::vector<std::uint8_t>& data, std::uint64_t offset,
                    const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() && offset == 0) {  // truncation on open
      data.clear();
      return;
    }
    if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  bool dir_exists(const std::string& dir) const { return dir.empty() || dirs_.count(dir) != 0; }

  // Counts the call, records mutating ones and returns the injected errno, if any.
  int hit(Op op, const std::string& path, std::uint64_t off = 0, std::uint64_t len = 0,
          bool record = true) {
    std::size_t n = ++counts_[op];
    if (record) records_.push_back(OpRecord{op, path, off, len});
    auto it = faults_.find(op);
    if (it != faults_.end() && (n == it->second.at || (it->second.sticky && n > it->second.at))) {
      return it->second.err;
    }
    return 0;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Inode>> live_;
  std::map<std::string, std::shared_ptr<Inode>> durable_;
  std::set<std::string> dirs_;
  std::map<Op, std::size_t> counts_;
  std::map<Op, Fault> faults_;
  std::vector<OpRecord> records_;
};

}  // namespace glisk::test
