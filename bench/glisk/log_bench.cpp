// Log append throughput with a durable flush every 64 records, against the same bytes written
// with pwrite + fdatasync, and against LevelDB and RocksDB writing the same records through
// their write-ahead logs with the same sync period. Runs on the disk under $TMPDIR (ext4 here).
//   build/bench/glisk/glisk_log_bench --benchmark_filter=Append
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/logging.h"
#include "log/log.h"
#include "log/snapshot.h"

#ifdef GLISK_BENCH_PEERS
#include <leveldb/db.h>
#include <rocksdb/db.h>
#endif

namespace {

// Records per durable sync, shared by the append benchmarks so that their results compare.
constexpr int kFlushEvery = 64;

// The process id and a random number keep runs apart. The caller removes the folder when it is
// done.
std::filesystem::path fresh_dir(const char* name) {
  auto p = std::filesystem::temp_directory_path() /
           (std::string("glisk-bench-") + name + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::random_device{}()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

std::vector<std::uint8_t> record(std::size_t len) {
  std::vector<std::uint8_t> r(len);
  // Byte i is i * 7 + 3 cut to 8 bits: i = 36 gives 255 and i = 37 gives 262, stored as 6. The
  // pattern repeats every 256 bytes.
  for (std::size_t i = 0; i < len; ++i) r[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return r;
}

void BM_AppendGliskLog(benchmark::State& state) {
  // Keeps log messages below the error level out of the run.
  glisk::log::set_max_level(glisk::log::Level::Error);
  auto dir = fresh_dir("log");
  auto config = glisk::LogConfig::open(glisk::disk::posix_fs(), dir.string(), 512 * 1024, false);
  if (!config) return state.SkipWithError(config.error().display().c_str());
  auto snap = glisk::recover_snapshot(*config);
  auto log = glisk::Log::start(*config, *snap);
  if (!log) return state.SkipWithError(log.error().display().c_str());
  auto rec = record(static_cast<std::size_t>(state.range(0)));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Page ids cycle through 2 to 1001, the same range that the LevelDB and RocksDB benchmarks use
    // as keys.
    auto r = (*log)->reserve(glisk::LogKind::Replace, 2 + n % 1000, rec);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    (void)std::move(*r).complete();
    if (++n % kFlushEvery == 0) (void)(*log)->flush();
  }
  (void)(*log)->flush();
  // Counts record payload only, without what the log adds around it, as the peers do, so the rates
  // compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(n * rec.size()));
  // Destroys the log before its folder is deleted underneath it.
  log->reset();
  std::filesystem::remove_all(dir);
}

void BM_AppendPwriteFdatasync(benchmark::State& state) {
  auto dir = fresh_dir("raw");
  int fd = ::open((dir / "raw").c_str(), O_RDWR | O_CREAT, 0644);
  auto rec = record(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> batch;
  std::uint64_t n = 0, off = 0;
  for (auto _ : state) {
    // Gathers 64 records and writes them with one call: at 100 bytes each, that is 6400 bytes per
    // write and sync. This is the baseline without headers or bookkeeping.
    batch.insert(batch.end(), rec.begin(), rec.end());
    if (++n % kFlushEvery == 0) {
      if (::pwrite(fd, batch.data(), batch.size(), static_cast<off_t>(off)) < 0) state.SkipWithError("pwrite");
      ::fdatasync(fd);
      // The next batch goes right behind this one, so the file grows as a log does.
      off += batch.size();
      batch.clear();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n * rec.size()));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// Committers that each wait until their own record is durable: many share one buffer write
// and one sync.
struct SharedLog {
  std::filesystem::path dir;
  std::unique_ptr<glisk::Log> log;
};
// Set by open_shared before the benchmark threads start and cleared by close_shared after they
// finish, so the threads read it without a lock. Each run gets a new log in a new folder.
SharedLog* shared_log = nullptr;

void open_shared(const benchmark::State&) {
  glisk::log::set_max_level(glisk::log::Level::Error);
  shared_log = new SharedLog{fresh_dir("commit"), nullptr};
  auto config = glisk::LogConfig::open(glisk::disk::posix_fs(), shared_log->dir.string(), 512 * 1024, false);
  auto snap = glisk::recover_snapshot(*config);
  shared_log->log = std::move(glisk::Log::start(*config, *snap)).value();
}
void close_shared(const benchmark::State&) {
  shared_log->log.reset();
  std::filesystem::remove_all(shared_log->dir);
  delete shared_log;
  shared_log = nullptr;
}

void BM_CommitGliskLog(benchmark::State& state) {
  auto rec = record(100);
  glisk::Log& log = *shared_log->log;
  for (auto _ : state) {
    auto r = log.reserve(glisk::LogKind::Replace, 2 + static_cast<glisk::PageId>(state.thread_index()), rec);
    // The position has to be read before complete(), which consumes the reservation. make_stable
    // then waits for this position, so an iteration ends only when the thread's own record is
    // durable.
    glisk::Lsn lsn = r->lsn();
    (void)std::move(*r).complete();
    if (log.make_stable(lsn).is_err()) state.SkipWithError("make_stable");
  }
  state.SetItemsProcessed(state.iterations());
}
// One thread pays for a full sync per commit; 8 and 64 show how much is gained when waiting
// threads share one.
BENCHMARK(BM_CommitGliskLog)->Setup(open_shared)->Teardown(close_shared)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

#ifdef GLISK_BENCH_PEERS
rocksdb::DB* shared_rocks = nullptr;
std::filesystem::path shared_rocks_dir;
void open_rocks(const benchmark::State&) {
  shared_rocks_dir = fresh_dir("rocks-commit");
  rocksdb::Options opt;
  opt.create_if_missing = true;
  rocksdb::DB::Open(opt, shared_rocks_dir.string(), &shared_rocks);
}
void close_rocks(const benchmark::State&) {
  delete shared_rocks;
  std::filesystem::remove_all(shared_rocks_dir);
}
void BM_CommitRocksDBSync(benchmark::State& state) {
  auto rec = record(100);
  rocksdb::Slice value(reinterpret_cast<const char*>(rec.data()), rec.size());
  rocksdb::WriteOptions w;
  // Each Put returns only after its log write is synced, matching make_stable in the benchmark
  // above.
  w.sync = true;
  std::string key = std::to_string(state.thread_index());
  for (auto _ : state) shared_rocks->Put(w, key, value);
  state.SetItemsProcessed(state.iterations());
}
// Same thread counts as BM_CommitGliskLog, so the rows pair up.
BENCHMARK(BM_CommitRocksDBSync)->Setup(open_rocks)->Teardown(close_rocks)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_AppendLevelDB(benchmark::State& state) {
  auto dir = fresh_dir("leveldb");
  leveldb::Options opt;
  opt.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (!leveldb::DB::Open(opt, dir.string(), &db).ok()) return state.SkipWithError("open");
  auto rec = record(static_cast<std::size_t>(state.range(0)));
  leveldb::Slice value(reinterpret_cast<const char*>(rec.data()), rec.size());
  std::uint64_t n = 0;
  for (auto _ : state) {
    leveldb::WriteOptions w;
    // Only every 64th write asks for a sync, and that sync also covers the unsynced writes before
    // it in the same log file. At n = 64 the flag is true and the key is 66.
    w.sync = ++n % kFlushEvery == 0;
    std::string key = std::to_string(2 + n % 1000);
    db->Put(w, key, value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n * rec.size()));
  // Closing the database comes first, since it still holds files in the folder.
  delete db;
  std::filesystem::remove_all(dir);
}

void BM_AppendRocksDB(benchmark::State& state) {
  auto dir = fresh_dir("rocksdb");
  rocksdb::Options opt;
  opt.create_if_missing = true;
  rocksdb::DB* db = nullptr;
  if (!rocksdb::DB::Open(opt, dir.string(), &db).ok()) return state.SkipWithError("open");
  auto rec = record(static_cast<std::size_t>(state.range(0)));
  rocksdb::Slice value(reinterpret_cast<const char*>(rec.data()), rec.size());
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string key = std::to_string(2 + n % 1000);
    db->Put(rocksdb::WriteOptions(), key, value);
    // Plain puts reach the write-ahead log unsynced; SyncWAL then makes the whole group durable,
    // the counterpart of the LevelDB flag above.
    if (++n % kFlushEvery == 0) db->SyncWAL();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(n * rec.size()));
  delete db;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendLevelDB)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_AppendRocksDB)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime();
#endif

// Same record sizes as the peers. With 64 records per sync they give 6400 bytes, 64 KiB and 1 MiB
// per sync, so the share of the sync in the total cost falls as records grow.
BENCHMARK(BM_AppendGliskLog)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK(BM_AppendPwriteFdatasync)->Arg(100)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
