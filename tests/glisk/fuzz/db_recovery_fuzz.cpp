// libFuzzer target: opening a real database whose "db" file was damaged. A database of a
// few trees is written once; each input then flips, truncates or overwrites bytes of a copy
// of its files. Opening and reading every tree must never stop the process: it yields the
// entries recovery kept, or an error (Corruption, Io), or an internal failure the caller
// catches.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "glisk/db.h"

using namespace glisk;
namespace fs = std::filesystem;

namespace {

Config config_for(const fs::path& dir) {
  Config c;
  c.path(dir).segment_size(4096).cache_capacity(4 << 20).flush_every_ms(std::nullopt);
  return c;
}

struct RemovedAtExit {
  fs::path path;
  ~RemovedAtExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& pristine() {
  static RemovedAtExit dir{[] {
    fs::path d = fs::temp_directory_path() / ("glisk-fuzz-db-" + std::to_string(::getpid()));
    fs::remove_all(d);
    auto db = Db::open(config_for(d));
    if (!db) __builtin_trap();
    for (int t = 0; t < 3; ++t) {
      Tree tree = *db->open_tree("t" + std::to_string(t));
      for (int i = 0; i < 200; ++i) {
        std::string k = "k" + std::to_string(i * 7 % 200);
        if (!tree.insert(k, std::string(static_cast<std::size_t>(i % 90), 'v'))) __builtin_trap();
        if (i % 5 == 0 && !tree.remove("k" + std::to_string(i / 2))) __builtin_trap();
      }
      auto r = transaction([&](TransactionalTree& a) -> TxResult<void> {
        GLISK_TRY(a.insert("tx", "1"));
        return {};
      }, tree);
      if (!r) __builtin_trap();
    }
    if (!db->flush()) __builtin_trap();
    return d;
  }()};
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (glisk::log::set_max_level(glisk::log::Level::Off), true);
  (void)quiet;
  const fs::path& src = pristine();
  fs::path dir = fs::temp_directory_path() / ("glisk-fuzz-run-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::copy(src, dir, fs::copy_options::recursive);
  std::vector<char> db;
  {
    std::ifstream in(dir / "db", std::ios::binary);
    db.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (db.empty()) __builtin_trap();
  // Input: groups of (3 bytes offset, 1 byte value); a first byte above 250 truncates.
  std::size_t i = 0;
  if (size > 0 && data[0] > 250) {
    db.resize(db.size() * (data[0] - 250) / 6);
    i = 1;
  }
  for (; i + 4 <= size; i += 4) {
    std::size_t off = (data[i] | data[i + 1] << 8 | data[i + 2] << 16) % db.size();
    db[off] = static_cast<char>(data[i + 3]);
  }
  {
    std::ofstream out(dir / "db", std::ios::binary | std::ios::trunc);
    out.write(db.data(), static_cast<std::streamsize>(db.size()));
  }
  try {
    auto opened = Db::open(config_for(dir));
    if (opened) {
      for (const IVec& name : opened->tree_names()) {
        auto t = opened->open_tree(name);
        if (!t) continue;
        Iter it = t->iter();
        for (int n = 0; n < 100000; ++n) {
          auto item = it.next();
          if (!item || !*item) break;
        }
        (void)t->get("k1");
      }
    }
  } catch (const InternalFailure&) {
  }
  fs::remove_all(dir);
  return 0;
}
