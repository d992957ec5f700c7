/*
 * Copies the record's four fixed bytes, then each type 1 OBU whole; a shorter record, or OBUs that
 * do not add up, gives none.
 */
#include "validate/av1_config.h"

#include "discover/av1_obus.h"

namespace vex::validate {

std::optional<std::string> av1c_sequence_headers(std::string_view p) {
  if (p.size() < 4) return std::nullopt;
  std::string out(p.substr(0, 4));
  discover::Av1Obus obus(p.substr(4));
  while (auto obu = obus.next())
    if (obu->type == 1) out.append(obu->whole);
  if (!obus.whole()) return std::nullopt;
  return out;
}

}  // namespace vex::validate
