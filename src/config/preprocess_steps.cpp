/*
 * Converts between urlencoded text and ordered name and value pairs. Parsing splits the raw text
 * first and decodes each part afterwards, so an escaped "&" or "=" stays inside its name or value;
 * writing escapes both again.
 */
#include "config/preprocess_steps.h"

#include <cstdint>
#include <span>

#include "core/hex.h"
#include "core/utf8.h"

namespace vex::config {

namespace {

std::string decode(std::string_view in) {
  std::string bytes;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex::digit_value(in[i + 1]) >= 0 && hex::digit_value(in[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. An incomplete or non-hex escape such as
      // "%4" falls to the last branch and is kept as written.
      bytes += static_cast<char>(hex::digit_value(in[i + 1]) * 16 + hex::digit_value(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Decoded once all bytes are collected, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8::decode_lossy(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void encode(std::string& out, std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that bytes from 128 up give a valid index in the shift below.
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

PreprocessSteps PreprocessSteps::parse(std::string_view text) {
  PreprocessSteps steps;
  while (true) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      steps.inner.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return steps;
}

std::string PreprocessSteps::to_string() const {
  std::string out;
  for (const auto& [name, value] : inner) {
    // Even a pair of empty texts writes "=", so out is empty just before the first pair.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace vex::config
