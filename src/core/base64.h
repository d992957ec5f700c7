// Base64 with the two alphabets of RFC 4648: padded on output, strict on input.
//
// Decoding refuses characters outside the chosen alphabet, any whitespace, padding that is
// not exactly what the length requires, and non-zero bits left over in the last character,
// so every byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vex::base64 {

enum class Alphabet { Standard, UrlSafe };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard);
void encode_to(std::string& out, std::span<const std::uint8_t> bytes,
               Alphabet alphabet = Alphabet::Standard);
// Decodes into out; the decoded length, or none when the text is refused or too long.
std::optional<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out,
                                       Alphabet alphabet = Alphabet::Standard);
std::optional<std::vector<std::uint8_t>> decode(std::string_view text,
                                                Alphabet alphabet = Alphabet::Standard);

}  // namespace vex::base64
