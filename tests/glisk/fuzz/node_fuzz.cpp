// libFuzzer target: decoding of page contents (tree nodes, links, META records and the
// other update kinds) from arbitrary bytes. Decoding must never stop the process, and what
// decodes must encode back to bytes that decode to the same value.
#include <cstdint>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/update.h"

using namespace glisk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (glisk::log::set_max_level(glisk::log::Level::Off), true);
  (void)quiet;
  if (size == 0) return 0;
  auto kind = static_cast<Update::Kind>(data[0] % 5);
  Reader r(std::span<const std::uint8_t>(data + 1, size - 1));
  auto u = Update::deserialize(kind, r);
  if (!u) return 0;
  std::vector<std::uint8_t> again = u->serialize();
  Reader r2{std::span<const std::uint8_t>(again)};
  auto back = Update::deserialize(kind, r2);
  if (!back || !(*back == *u)) __builtin_trap();
  std::string text;
  u->fmt_debug(text);
  return 0;
}
