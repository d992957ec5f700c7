/*
 * Converts a content hash between its in-memory fields and its stored, URL and payload forms. The
 * base64 and hex texts are built from to_bytes, and both base64 readers go through from_text to
 * from_ivec, so the byte layout is written in one place and checked in one place. PayloadHash
 * takes a separate path through JSON members and keeps the full 64-bit size. Unreadable base64
 * gives an empty optional, while from_sql and the payload readers return an error that names the
 * reason.
 */
#include "core/hash.h"

#include <cstring>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/hex.h"
#include "core/utf8.h"

namespace vex {

namespace {

std::optional<Hash> from_text(std::string_view text, base64::Alphabet alphabet) {
  // 39 bytes are 52 characters; anything else is refused before decoding.
  if (text.size() != 52) return std::nullopt;
  Hash::Stored b;
  auto n = base64::decode_into(text, b, alphabet);
  // Padding at the end of a 52-character text can stand for fewer than 39 bytes, and b starts
  // uninitialized, so the decoded count must match before b is read.
  if (!n || *n != b.size()) return std::nullopt;
  return Hash::from_ivec(b);
}

}  // namespace

std::string HashError::message() const {
  if (kind_ == Kind::Utf8) return detail_;
  return "Invalid base64 hash";
}

std::string HashError::log_form() const {
  if (kind_ == Kind::Utf8) return fmt::format("Utf8({:?})", detail_);
  return "InvalidBase64";
}

Hash::Stored Hash::to_bytes() const {
  Stored out;
  std::memcpy(out.data(), hash_.data(), 32);
  // Highest byte first: a size of 258 is written as 0, 0, 0, 0, 1, 2. A size of 2^48 or more
  // therefore does not compare equal to the original after a round trip.
  for (int i = 0; i < 6; ++i) out[32 + i] = static_cast<std::uint8_t>(size_ >> (8 * (5 - i)));
  out[38] = format_.code();
  return out;
}

std::optional<Hash> Hash::from_ivec(std::span<const std::uint8_t> b) {
  if (b.size() != kStoredLen) return std::nullopt;
  auto format = InternalFormat::from_code(b[38]);
  if (!format) return std::nullopt;
  Digest d;
  std::memcpy(d.data(), b.data(), 32);
  std::uint64_t size = 0;
  // Reverses the loop in to_bytes: 0, 0, 0, 0, 1, 2 becomes 1 << 8 | 2 = 258.
  for (int i = 32; i < 38; ++i) size = size << 8 | b[i];
  return Hash(d, size, *format);
}

std::string Hash::to_base64() const {
  std::string out;
  // 39 bytes are 13 groups of three, so the text is 13 * 4 = 52 characters without padding.
  out.reserve(52);
  to_sql(out);
  return out;
}

void Hash::to_sql(std::string& out) const { base64::encode_to(out, to_bytes(), base64::Alphabet::Standard); }

std::optional<Hash> Hash::from_base64(std::string_view text) {
  return from_text(text, base64::Alphabet::Standard);
}

Result<Hash, HashError> Hash::from_sql(std::string_view raw) {
  // Checked first so that broken UTF-8 is reported as Utf8 with its detail and not as
  // InvalidBase64.
  if (auto e = utf8::validate(raw)) return Err(HashError(HashError::Kind::Utf8, e->message()));
  if (auto h = from_base64(raw)) return *h;
  return Err(HashError(HashError::Kind::InvalidBase64, {}));
}

std::string Hash::to_slug() const { return base64::encode(to_bytes(), base64::Alphabet::UrlSafe); }

std::optional<Hash> Hash::from_slug(std::string_view text) {
  return from_text(text, base64::Alphabet::UrlSafe);
}

std::string Hash::to_hex() const { return hex::encode(to_bytes()); }

std::string Hash::log_form() const {
  return fmt::format("Hash {{ hash: {}, format: {}, size: {} }}", hex::encode(hash_), format_.log_form(), size_);
}

nlohmann::ordered_json PayloadHash::serialize(const Hash& h) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hash"] = hex::encode(h.digest());
  j["size"] = h.size();
  j["format"] = h.format().to_json();
  return j;
}

json_read::JsonResult<Hash> PayloadHash::deserialize(const nlohmann::ordered_json& v) {
  using namespace json_read;
  // The order of these names fixes the indexes passed to require below and the order of the values
  // in the array form.
  VEX_TRY_ASSIGN(Record rec, Record::open(v, "PayloadHash", {"hash", "size", "format"}));
  VEX_TRY_ASSIGN(const Json* hash_v, rec.require(0));
  VEX_TRY_ASSIGN(const Json* size_v, rec.require(1));
  VEX_TRY_ASSIGN(const Json* format_v, rec.require(2));
  VEX_TRY_ASSIGN(std::string hash_text, read_string(*hash_v));
  VEX_TRY_ASSIGN(std::uint64_t size, read_uint<std::uint64_t>(*size_v, "u64"));
  VEX_TRY_ASSIGN(InternalFormat format, InternalFormat::from_json(*format_v));
  auto digest = hex::decode(hash_text);
  if (!digest) return Err(JsonError(digest.error().message()));
  // hex::decode accepts any even length, so this check must come before the 32-byte copy.
  if (digest->size() != 32) return Err(JsonError("Invalid hash size"));
  Hash::Digest d;
  std::memcpy(d.data(), digest->data(), 32);
  return Hash(d, size, format);
}

json_read::JsonResult<Hash> PayloadHash::deserialize_text(std::string_view text) {
  VEX_TRY_ASSIGN(auto v, json_read::parse(text));
  return deserialize(v);
}

std::string OrderedHash::log_form() const {
  return fmt::format("OrderedHash {{ timestamp: {}, hash: {} }}", timestamp.log_form(), hash.log_form());
}

std::optional<std::string> HashPage::current_slug() const {
  if (hashes.empty()) return std::nullopt;
  return hashes.front().to_slug();
}

std::optional<std::string> HashPage::prev_slug() const {
  if (!prev) return std::nullopt;
  return prev->to_slug();
}

std::optional<std::string> HashPage::next_slug() const {
  if (!next) return std::nullopt;
  return next->to_slug();
}

}  // namespace vex
