/*
 * Turns hashes, aliases, tokens, times and job claims into the byte strings the engine stores, and
 * reads some of them back. Numbers go in big-endian at a fixed width, so composite keys can be cut
 * at known offsets. The parsers check lengths and ranges before they decode, and report bad bytes
 * as an empty optional or, for variant access keys, as a VariantKeyError. A writer and its parser
 * share one layout and must change together.
 */
#include "repo/glisk/keys.h"

#include <array>
#include <chrono>

#include "core/utf8.h"

namespace vex::repo::glisk {
namespace {

using i128 = __int128;
constexpr i128 kNanos = 1'000'000'000;

// High byte first, so that unsigned values of one width compare bytewise as they do numerically:
// 258 in 2 bytes is 01 02.
void put_be(std::string& out, unsigned __int128 v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads without a length check: the caller must have made sure that `b` holds at least `bytes`
// bytes. The cast to an unsigned byte keeps values from 0x80 up from being sign-extended into the
// higher bits.
unsigned __int128 get_be(std::string_view b, int bytes) {
  unsigned __int128 v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
}

// The instants of -9999-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
const i128 kMinNanos = static_cast<i128>(days_from_civil(-9999, 1, 1)) * 86400 * kNanos;
const i128 kEndNanos = static_cast<i128>(days_from_civil(10000, 1, 1)) * 86400 * kNanos;

}  // namespace

std::string hash_bytes(const Hash& hash) {
  Hash::Stored s = hash.to_bytes();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string alias_bytes(const Alias& alias) {
  std::vector<std::uint8_t> b = alias.to_bytes();
  return std::string(b.begin(), b.end());
}

std::string uuid_bytes(const Uuid& id) {
  return std::string(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size());
}

namespace {

constexpr char kUuidMark = '\xff';

// The id's value form: a name as its text, a UUID's raw bytes followed by the mark.
std::string id_value(const UuidOrName& id) {
  if (const Uuid* u = id.uuid()) return uuid_bytes(*u) + kUuidMark;
  return *id.name();
}

// The byte 0xFF occurs nowhere in valid UTF-8, so a mark at index 16 tells a UUID from a name's
// text.
bool marked_uuid(std::string_view b) { return b.size() >= 17 && b[16] == kUuidMark; }

Uuid marked_id(std::string_view b) { return Uuid::from_span(as_span(b).first<16>()); }

}  // namespace

std::string alias_value(const Alias& alias) { return id_value(alias.id()) + alias.extension().value_or(""); }

std::string token_value(const DeleteToken& token) { return id_value(token.id()); }

// A marked value of 17 bytes has no extension; with ".png" it is 21 bytes, and the text starts at
// index 17. An empty extension is written like a missing one and reads back as missing.
std::optional<Alias> parse_alias_value(std::string_view b) {
  if (!marked_uuid(b)) return Alias::from_slice(as_span(b));
  std::optional<std::string> ext;
  if (b.size() > 17) ext = utf8::decode_lossy(as_span(b.substr(17)));
  return Alias(UuidOrName(marked_id(b)), std::move(ext));
}

std::optional<DeleteToken> parse_token_value(std::string_view b) {
  // A token has nothing after the mark, hence the exact length; everything else goes to
  // from_slice.
  if (b.size() == 17 && marked_uuid(b)) return DeleteToken(UuidOrName(marked_id(b)));
  return DeleteToken::from_slice(as_span(b));
}

std::string timestamp_bytes(const DateTime& t) {
  i128 n = static_cast<i128>(t.unix_seconds()) * kNanos + t.nanosecond();
  std::string out;
  out.reserve(16);
  put_be(out, static_cast<unsigned __int128>(n), 16);
  return out;
}

// Only the first 16 bytes are read, so a longer key that starts with a time can be passed whole.
std::optional<DateTime> parse_timestamp(std::string_view bytes) {
  if (bytes.size() < 16) return std::nullopt;
  i128 n = static_cast<i128>(get_be(bytes, 16));
  if (n < kMinNanos || n >= kEndNanos) return std::nullopt;
  i128 secs = n / kNanos, rem = n % kNanos;
  // Division truncates toward zero, but the nanosecond part must not be negative. For n = -1 this
  // turns 0 s and -1 ns into -1 s and 999999999 ns.
  if (rem < 0) {
    rem += kNanos;
    secs -= 1;
  }
  return DateTime::from_unix(static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rem));
}

std::string ordered_hash_key(const DateTime& created, const Hash& hash) {
  return timestamp_bytes(created) + hash_bytes(hash);
}

std::optional<OrderedHash> parse_ordered_hash_key(std::string_view bytes) {
  if (bytes.size() < 16) return std::nullopt;
  std::optional<DateTime> t = parse_timestamp(bytes);
  if (!t) return std::nullopt;
  if (bytes.size() != 16 + Hash::kStoredLen) return std::nullopt;
  std::optional<Hash> h = Hash::from_ivec(as_span(bytes.substr(16)));
  if (!h) return std::nullopt;
  return OrderedHash{*t, *h};
}

std::string variant_key(const Hash& hash, std::string_view variant) {
  std::string out = hash_bytes(hash);
  out.push_back('/');
  out.append(variant);
  return out;
}

// The length prefix marks where the hash ends, so the variant needs no separator and may be empty.
std::string variant_access_key(const Hash& hash, std::string_view variant) {
  std::string h = hash_bytes(hash);
  std::string out;
  out.reserve(8 + h.size() + variant.size());
  put_be(out, h.size(), 8);
  out += h;
  out.append(variant);
  return out;
}

std::string hash_alias_key(const Hash& hash, const Alias& alias) {
  return hash_bytes(hash) + alias_bytes(alias);
}

std::string job_key(std::string_view queue, const Uuid& job_id) {
  std::string out(queue);
  out += uuid_bytes(job_id);
  return out;
}

std::string access_value(const DateTime& t, std::string_view forward_key) {
  std::string out = timestamp_bytes(t);
  out.append(forward_key);
  return out;
}

namespace {
struct KindText {
  const char* name;
  const char* message;
};
// In the order of VariantKeyError::Kind.
constexpr KindText kKindTexts[] = {
    {"TooShort", "Bytes too short to be VariantAccessKey"},
    {"InvalidLength", "Prefix Length is longer than backing bytes"},
    {"Utf8", "Invalid utf8 in Variant"},
    {"InvalidHash", "Hash format is invalid"},
};
}  // namespace

std::string VariantKeyError::message() const { return kKindTexts[static_cast<int>(kind_)].message; }
std::string VariantKeyError::log_form() const { return kKindTexts[static_cast<int>(kind_)].name; }

Result<HashVariant, VariantKeyError> parse_variant_access_key(std::string_view b) {
  using K = VariantKeyError::Kind;
  if (b.size() < 8) return Err(VariantKeyError(K::TooShort));
  std::uint64_t n = static_cast<std::uint64_t>(get_be(b, 8));
  // Subtracting from the size, which is at least 8 here, cannot wrap, while 8 + n could for a huge
  // stored n. With 20 bytes, n may be at most 12.
  if (n > b.size() - 8) return Err(VariantKeyError(K::InvalidLength));
  std::optional<Hash> h = Hash::from_ivec(as_span(b.substr(8, n)));
  if (!h) return Err(VariantKeyError(K::InvalidHash));
  std::string_view rest = b.substr(8 + n);
  if (!utf8::is_valid(rest)) return Err(VariantKeyError(K::Utf8));
  return HashVariant{*h, std::string(rest)};
}

std::string running_job_state(std::int64_t unix_seconds, const Uuid& worker) {
  std::string out;
  out.reserve(24);
  put_be(out, static_cast<std::uint64_t>(unix_seconds), 8);
  out += uuid_bytes(worker);
  return out;
}

// The claim time is the first 8 bytes of what running_job_state writes; a state of 8 bytes or
// fewer counts as unclaimed.
std::optional<std::int64_t> job_claim_seconds(std::string_view state) {
  if (state.size() <= 8) return std::nullopt;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(get_be(state, 8)));
}

bool representable_unix_seconds(std::int64_t seconds) {
  // Widened before multiplying, since large 64-bit seconds would overflow in nanoseconds.
  i128 n = static_cast<i128>(seconds) * kNanos;
  return n >= kMinNanos && n < kEndNanos;
}

Uuid new_v7(std::int64_t unix_millis) {
  Uuid::Bytes b{};
  // Random bytes fill the whole id first; the time, version and variant bits then overwrite their
  // places, so this must come before them.
  fill_random(b);
  auto ms = static_cast<std::uint64_t>(unix_millis);
  // The low 48 bits of the milliseconds go high byte first, so ids of different milliseconds sort
  // by time; within one millisecond the order is random.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  // Version 7 in the high nibble, random bits kept in the low one: 0xAB becomes 0x7B.
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return Uuid(b);
}

}  // namespace vex::repo::glisk
