/*
 * Turns a raw HTTP answer body into UTF-8 text and blanks the secret values of presigned URLs
 * inside such text. decode_body picks one of four encodings from the content type, lets a
 * byte-order mark overrule that choice, and passes the remaining bytes to the matching decoder.
 * redact_presign_values works on the result: it looks for ASCII parameter names byte by byte, so
 * it has to run after the decoding. The functions share no state, and malformed input yields
 * replacement characters, not errors.
 */
#include "store/object_store/body_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/mime.h"
#include "core/utf8.h"

namespace vex::store::s3 {

namespace {

enum class Encoding { Utf8, Utf16Be, Utf16Le, Windows1252 };

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Gives nothing for an unknown label, which decode_body turns into UTF-8. Whitespace is trimmed at
// both ends and case is ignored, so " Latin1 " becomes "latin1" and selects Windows1252. After
// that the match is exact.
std::optional<Encoding> lookup(std::string_view label) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!label.empty() && ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && ws(label.back())) label.remove_suffix(1);
  std::string l = ascii_lower(label);
  static constexpr std::string_view utf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                              "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                            "unicodefeff", "utf-16", "utf-16le"};
  static constexpr std::string_view w1252[] = {
      "ansi_x3.4-1968", "ascii",      "cp1252",   "cp819",     "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",      "iso_8859-1:1987",
      "l1",             "latin1",     "us-ascii", "windows-1252", "x-cp1252"};
  auto in = [&](auto& list) { return std::find(std::begin(list), std::end(list), l) != std::end(list); };
  if (in(utf8)) return Encoding::Utf8;
  if (in(be)) return Encoding::Utf16Be;
  if (in(le)) return Encoding::Utf16Le;
  if (in(w1252)) return Encoding::Windows1252;
  return std::nullopt;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  // A high surrogate waiting for its second half. For units D83D DE00 the sum is 0x10000 + (0x3D
  // << 10) + 0x200 = 0x1F600.
  std::optional<std::uint16_t> lead;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    std::uint16_t unit = big_endian ? static_cast<std::uint16_t>(b0 << 8 | b1) : static_cast<std::uint16_t>(b1 << 8 | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        utf8::push_code_point(out, 0x10000 + ((*lead - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // The waiting surrogate had no partner and becomes one U+FFFD. The current unit is not used
      // up by this: it falls through to the checks below and may itself start a new pair.
      utf8::push_code_point(out, 0xFFFD);
      lead.reset();
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      utf8::push_code_point(out, 0xFFFD);
    } else {
      utf8::push_code_point(out, unit);
    }
  }
  // Input that ends inside a character gives a single U+FFFD, even when both a lone high surrogate
  // and an odd last byte are left over.
  if (lead || i < bytes.size()) utf8::push_code_point(out, 0xFFFD);
  return out;
}

std::string decode_1252(std::string_view bytes) {
  static constexpr std::array<std::uint16_t, 32> high = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size());
  // Only 0x80 to 0x9F go through the table, as byte 0x80 does to entry 0, 0x20AC. Other bytes
  // equal their code point, and the unsigned loop variable keeps the index from going negative.
  for (unsigned char c : bytes) utf8::push_code_point(out, c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c);
  return out;
}

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

std::string decode_body(std::optional<std::string_view> content_type, std::string_view bytes) {
  Encoding enc = Encoding::Utf8;
  if (content_type && visible_ascii(*content_type)) {
    auto parsed = MediaType::parse(*content_type);
    if (parsed.has_value()) {
      if (auto charset = parsed->param("charset")) enc = lookup(*charset).value_or(Encoding::Utf8);
    }
  }
  // substr clamps at the end of the body, so one shorter than the mark simply does not match. The
  // mark wins over the label: a body labelled utf-16 that starts with FE FF is read as big-endian.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    enc = Encoding::Utf8;
    bytes.remove_prefix(3);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    enc = Encoding::Utf16Be;
    bytes.remove_prefix(2);
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    enc = Encoding::Utf16Le;
    bytes.remove_prefix(2);
  }
  switch (enc) {
    case Encoding::Utf16Be: return decode_utf16(bytes, true);
    case Encoding::Utf16Le: return decode_utf16(bytes, false);
    case Encoding::Windows1252: return decode_1252(bytes);
    case Encoding::Utf8: break;
  }
  return utf8::decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string redact_presign_values(std::string text) {
  static constexpr std::string_view names[] = {"x-amz-security-token", "x-amz-signature", "x-amz-credential"};
  // Lowering ASCII changes no length, so an index found in this copy is valid in the original
  // text. Names match in either case while the output keeps their spelling.
  std::string lowered = ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t value_at = std::string::npos;
    for (std::string_view name : names) {
      // compare clamps the range it is given, and after a full match `after` is at most the text's
      // length, so the checks for the separator stay in range.
      if (lowered.compare(i, name.size(), name) != 0) continue;
      std::size_t after = i + name.size();
      if (lowered.compare(after, 1, "=") == 0) value_at = after + 1;
      else if (lowered.compare(after, 3, "%3d") == 0) value_at = after + 3;
      if (value_at != std::string::npos) break;
    }
    if (value_at == std::string::npos) {
      out += text[i++];
      continue;
    }
    out.append(text, i, value_at - i);
    std::size_t end = value_at;
    // The value runs to a separator, whitespace, a quote, "<" or an encoded "&".
    // "X-Amz-Signature=abc&n=1" becomes "X-Amz-Signature=REDACTED&n=1". Other escapes such as %2F
    // belong to the value and go with it.
    while (end < text.size()) {
      char c = text[end];
      if (c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '<' || c == '"' || c == '\'') break;
      if (lowered.compare(end, 3, "%26") == 0) break;
      ++end;
    }
    out += "REDACTED";
    i = end;
  }
  return out;
}

}  // namespace vex::store::s3
