#include "core/uuid.h"

#include "core/hex.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vex {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// Reads 32 digits from text, skipping hyphens at the positions given (if hyphenated).
Result<Uuid, UuidError> read_digits(std::string_view text, bool hyphenated, std::size_t offset) {
  Uuid::Bytes b{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen_slot = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_slot) {
      if (c != '-') {
        return Err(UuidError(fmt::format(
            "invalid group separator: expected `-`, found {:?} at {}", c, offset + i + 1)));
      }
      continue;
    }
    int v = hex::digit_value(c);
    if (v < 0) {
      return Err(UuidError(fmt::format(
          "invalid character: expected one of [0-9a-fA-F], found {:?} at {}", c, offset + i + 1)));
    }
    b[digit / 2] = static_cast<std::uint8_t>(b[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return Uuid(b);
}

}  // namespace

std::string UuidError::log_form() const { return fmt::format("UuidError({:?})", text_); }

Uuid Uuid::from_span(std::span<const std::uint8_t, 16> bytes) {
  Bytes b;
  std::memcpy(b.data(), bytes.data(), 16);
  return Uuid(b);
}

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("getrandom failed: no secure random source\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

Uuid Uuid::new_v4() {
  Bytes b;
  fill_random(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

Result<Uuid, UuidError> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false, 0);
    case 36:
      return read_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return Err(UuidError("invalid UUID: a 38-character form must be enclosed in `{` and `}`"));
      }
      return read_digits(text.substr(1, 36), true, 1);
    case 45:
      if (text.substr(0, kUrnPrefix.size()) != kUrnPrefix) {
        return Err(UuidError("invalid UUID: a 45-character form must start with `urn:uuid:`"));
      }
      return read_digits(text.substr(kUrnPrefix.size()), true, kUrnPrefix.size());
    default:
      return Err(UuidError(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size())));
  }
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) {
  auto r = parse(text);
  if (!r) return std::nullopt;
  return *r;
}

void Uuid::append_to(std::string& out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 0x0f]);
  }
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  append_to(out);
  return out;
}

}  // namespace vex
