// The schema of the PostgreSQL repository: ten migrations compiled into the program, each a
// version, a history name and a SQL text, applied in version order and recorded with a
// SipHash-1-3 checksum of name, version and text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace vex::repo::postgres::embedded {

struct Migration {
  std::int32_t version;
  std::string_view name;  // the history name, e.g. "create_hashes"
  std::string_view sql;

  // SipHash-1-3 with a zero key over name, 0xFF, version (i32 little-endian), SQL, 0xFF.
  std::uint64_t checksum() const;
  // "V0001__create_hashes".
  std::string full_name() const;
};

// V0000__enable_pgcrypto to V0009__create_uploads, in version order.
std::span<const Migration> migrations();

// SipHash with c compression and d finalisation rounds; (1, 3) for the checksums.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                      int d_rounds);

// The history table's name; it never changes for the life of a database.
inline constexpr const char* kHistoryTable = "vexilo_schema_history";

}  // namespace vex::repo::postgres::embedded
