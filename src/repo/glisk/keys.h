// The byte layouts of the glisk repository's keys and values.
//
//   timestamp        signed 128-bit nanoseconds since the Unix epoch (UTC), big-endian two's
//                    complement, 16 bytes; read back only for the years -9999 to 9999
//   ordered-hash key timestamp ++ hash (39 bytes)                          55 bytes
//   variant key      hash ++ "/" ++ variant text                           40 + variant
//   variant-access   u64 big-endian hash length (39) ++ hash ++ variant   47 + variant
//   hash-alias key   hash ++ alias bytes
//   job key          queue name ++ 16 job-id bytes
//   access value     timestamp ++ the forward key
//   job state        "pend", or i64 big-endian Unix seconds ++ 16 worker-id bytes
//   alias bytes      a key: the 16 raw UUID bytes or the name's UTF-8, then the extension
//   alias value      a name: its UTF-8 and the extension, as the alias bytes
//                    a UUID: 16 raw bytes ++ 0xFF ++ the extension
//   token value      a name: its UTF-8; a UUID: 16 raw bytes ++ 0xFF (17 bytes)
//
// Aliases and delete tokens are read back only from values (the hash-alias, delete-token,
// inverse alias-access and proxy trees); keys keep the alias bytes, so that a lookup finds
// what was stored before the mark. The 0xFF after a UUID's raw bytes tells the two apart:
// UTF-8 never holds 0xFF, so no name has it, and the unmarked UUID values written before
// hold their extension there, which begins with ".". An unmarked value is read as before:
// as a name when it is UTF-8 without a control character in its first 16 bytes, else as a
// UUID.
//
// Keys that begin with a timestamp sort by time from 1970 on; an earlier time has its top
// bit set and sorts after every later one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/alias.h"
#include "core/date_time.h"
#include "core/error_base.h"
#include "core/hash.h"
#include "core/result.h"
#include "core/uuid.h"

namespace vex::repo::glisk {

// Bytes as a key or value of the engine.
std::string hash_bytes(const Hash& hash);
std::string alias_bytes(const Alias& alias);
std::string uuid_bytes(const Uuid& id);
std::string alias_value(const Alias& alias);
std::string token_value(const DeleteToken& token);
// The alias or token of a value, marked or not; none when it forms neither.
std::optional<Alias> parse_alias_value(std::string_view bytes);
std::optional<DeleteToken> parse_token_value(std::string_view bytes);
inline std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string timestamp_bytes(const DateTime& t);
// The instant of the first 16 bytes; none when fewer or outside the years -9999 to 9999.
std::optional<DateTime> parse_timestamp(std::string_view bytes);

std::string ordered_hash_key(const DateTime& created, const Hash& hash);
std::optional<OrderedHash> parse_ordered_hash_key(std::string_view bytes);

std::string variant_key(const Hash& hash, std::string_view variant);
std::string variant_access_key(const Hash& hash, std::string_view variant);
std::string hash_alias_key(const Hash& hash, const Alias& alias);
std::string job_key(std::string_view queue, const Uuid& job_id);
std::string access_value(const DateTime& t, std::string_view forward_key);

// Why an inverse variant-access value did not decode.
class VariantKeyError final : public ErrorBase {
 public:
  enum class Kind { TooShort, InvalidLength, Utf8, InvalidHash };
  explicit VariantKeyError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;
  std::string log_form() const override;

 private:
  Kind kind_;
};

struct HashVariant {
  Hash hash;
  std::string variant;
};
Result<HashVariant, VariantKeyError> parse_variant_access_key(std::string_view bytes);

inline constexpr std::string_view kPendingJob = "pend";
std::string running_job_state(std::int64_t unix_seconds, const Uuid& worker);
// The claim time of a running state; none for a pending one (at most 8 bytes).
std::optional<std::int64_t> job_claim_seconds(std::string_view state);
// Whether Unix seconds name an instant the stored timestamps can hold (years -9999 to 9999).
bool representable_unix_seconds(std::int64_t seconds);

// A version-7 UUID: 48 bits of Unix milliseconds first, so ids sort by creation time.
Uuid new_v7(std::int64_t unix_millis);

}  // namespace vex::repo::glisk
