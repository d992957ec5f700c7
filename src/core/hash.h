// Hash: the identity of one piece of stored content, the SHA-256 digest of its bytes with
// their length and media format. Two uploads are the same content only when all three agree.
//
// Stored form, 39 bytes: the digest (0-31), the low 48 bits of the size big-endian (32-37),
// the format code (38, 0 to 10). Sizes of 2^48 or more keep only their low 48 bits there.
// Text forms of those 39 bytes: standard base64 (the storage text of database columns), URL-safe
// base64 (the slug of hash pages) and lowercase hex; job payloads carry PayloadHash, with the
// digest alone in hex and the full size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/date_time.h"
#include "core/error_base.h"
#include "core/formats.h"
#include "core/json_read.h"
#include "core/result.h"

namespace vex {

// Why a stored hash column could not be read: the text is no UTF-8, or it is no storage
// text of a hash ("Invalid base64 hash").
class HashError final : public ErrorBase {
 public:
  enum class Kind { Utf8, InvalidBase64 };
  HashError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string message() const override;
  std::string log_form() const override;

 private:
  Kind kind_;
  std::string detail_;
};

class Hash {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  static constexpr std::size_t kStoredLen = 39;
  using Stored = std::array<std::uint8_t, kStoredLen>;

  Hash(const Digest& digest, std::uint64_t size, InternalFormat format)
      : hash_(digest), size_(size), format_(format) {}

  const Digest& digest() const { return hash_; }
  std::uint64_t size() const { return size_; }
  const InternalFormat& format() const { return format_; }

  Stored to_bytes() const;
  // The stored form from any byte buffer; none unless it is 39 bytes with a known code.
  static std::optional<Hash> from_ivec(std::span<const std::uint8_t> bytes);

  // Storage text (standard base64, always 52 characters).
  std::string to_base64() const;
  void to_sql(std::string& out) const;  // appends the storage text
  static std::optional<Hash> from_base64(std::string_view text);
  // A raw text column value.
  static Result<Hash, HashError> from_sql(std::string_view raw);

  std::string to_slug() const;  // URL-safe base64
  static std::optional<Hash> from_slug(std::string_view text);

  std::string to_hex() const;  // 78 lowercase hex digits

  // Hash { hash: <64 hex digits of the digest>, format: Image(Png), size: 5 }
  std::string log_form() const;

  friend bool operator==(const Hash&, const Hash&) = default;

 private:
  Digest hash_;
  std::uint64_t size_;
  InternalFormat format_;
};

// The JSON form of a hash inside job payloads: {"hash": <digest hex>, "size": n,
// "format": {...}}. Readers accept the members in any order, or the three values as an array.
// (Other parts of the service call this form SerdeHash.)
struct PayloadHash {
  static nlohmann::ordered_json serialize(const Hash& hash);
  static json_read::JsonResult<Hash> deserialize(const nlohmann::ordered_json& v);
  static json_read::JsonResult<Hash> deserialize_text(std::string_view text);
};
using SerdeHash = PayloadHash;

// A hash with the time it was recorded: a position in creation order.
struct OrderedHash {
  DateTime timestamp;
  Hash hash;
  std::string log_form() const;
  friend bool operator==(const OrderedHash&, const OrderedHash&) = default;
};

// One page of the creation-ordered listing of hashes, newest first.
struct HashPage {
  std::size_t limit = 0;
  std::vector<Hash> hashes;
  std::optional<Hash> prev;  // starts the preceding page
  std::optional<Hash> next;  // starts the following page

  // Slugs of the page positions.
  std::optional<std::string> current_slug() const;
  std::optional<std::string> prev_slug() const;
  std::optional<std::string> next_slug() const;
};

}  // namespace vex
