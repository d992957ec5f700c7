// libFuzzer target: whole-database recovery over a small "db" image (segment size 256), up to
// three blob files and an optional snapshot file. Recovery must never stop the process, and a
// second recovery of what the first left must give the same snapshot.
#include <cstdint>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/logging.h"
#include "log/snapshot.h"
#include "support/fault_fs.h"

using namespace glisk;

namespace {
struct Cursor {
  const std::uint8_t* p;
  std::size_t n;
  std::vector<std::uint8_t> take(std::size_t want) {
    std::size_t k = std::min(want, n);
    std::vector<std::uint8_t> out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
  std::uint8_t byte() { return n ? (--n, *p++) : 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (glisk::log::set_max_level(glisk::log::Level::Off), true);
  (void)quiet;
  Cursor in{data, size};
  std::uint8_t shape = in.byte();
  test::FaultFs fs;
  auto config = LogConfig::open(fs, "/db", 256, false);
  if (!config) return 0;
  std::size_t db_len = 64u * (1 + in.byte() % 20);
  fs.set_contents("/db/db", in.take(db_len));
  for (int i = 0; i < (shape & 3); ++i) {
    Lsn name = 20 + in.byte();
    fs.set_contents(config->blob_path(name), in.take(1 + in.byte() % 16));
  }
  if (shape & 4) {
    auto body = in.take(9 + in.byte() % 64);
    std::vector<std::uint8_t> file = body;
    file.resize(body.size() + 12);
    put_u64_le(file.data() + body.size(), body.size());
    put_u32_le(file.data() + body.size() + 8, crc32(body));
    fs.set_contents("/db/snap.0000000000000000", file);
  }
  auto first = recover_snapshot(*config);
  if (!first) return 0;
  auto second = recover_snapshot(*config);
  if (!second || !(*second == *first)) __builtin_trap();
  return 0;
}
