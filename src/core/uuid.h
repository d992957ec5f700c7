// UUIDs: 16 bytes, read from four text shapes, written lowercase and hyphenated.
//
// Accepted shapes, hexadecimal digits in either case: 32 digits; 8-4-4-4-12 digits joined by
// hyphens; that form in curly braces; and "urn:uuid:" followed by it. Nothing else, so a
// braced 32-digit text or a URN without hyphens is refused.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error_base.h"
#include "core/result.h"

namespace vex {

class UuidError final : public ErrorBase {
 public:
  explicit UuidError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string log_form() const override;

 private:
  std::string text_;
};

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}
  static Uuid from_span(std::span<const std::uint8_t, 16> bytes);

  // A random version-4 UUID from the operating system's random source (getrandom).
  static Uuid new_v4();
  static Result<Uuid, UuidError> parse(std::string_view text);
  static std::optional<Uuid> try_parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::span<const std::uint8_t> as_span() const { return bytes_; }
  std::string to_string() const;
  void append_to(std::string& out) const;
  unsigned version() const { return bytes_[6] >> 4; }

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

// Fills the buffer from getrandom(2); aborts when the kernel's source cannot be read, since
// nothing safe can be made without it.
void fill_random(std::span<std::uint8_t> out);

}  // namespace vex
