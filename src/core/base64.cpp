/*
 * Encodes bytes to Base64 and decodes them back, working in groups of three bytes and four
 * characters. Both directions handle the full groups in a loop and the short last group
 * separately. The decode tables are built at compile time from the same alphabet strings the
 * encoder indexes, so the two directions cannot drift apart.
 */
#include "core/base64.h"

#include <array>

namespace vex::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  // Marks every byte as refused before the 64 letters get their values; the element type must stay
  // signed for this.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

}  // namespace

// Appends to out and keeps what it holds. The input must not view out's own storage, since the
// resize may move it.
void encode_to(std::string& out, std::span<const std::uint8_t> in, Alphabet alphabet) {
  const char* a = alphabet == Alphabet::Standard ? kStandard : kUrlSafe;
  std::size_t at = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const std::uint8_t* p = in.data();
  std::size_t full = in.size() / 3;
  for (std::size_t k = 0; k < full; ++k, p += 3, o += 4) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu".
    std::uint32_t v = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    o[3] = a[v & 63];
  }
  std::size_t rest = in.size() - full * 3;
  if (rest == 0) return;
  // p[1] exists only when two bytes remain. "M" becomes "TQ==" and "Ma" becomes "TWE=".
  std::uint32_t v = std::uint32_t(p[0]) << 16 | (rest == 2 ? std::uint32_t(p[1]) << 8 : 0);
  o[0] = a[v >> 18];
  o[1] = a[(v >> 12) & 63];
  o[2] = rest == 2 ? a[(v >> 6) & 63] : '=';
  o[3] = '=';
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet) {
  std::string out;
  encode_to(out, bytes, alphabet);
  return out;
}

// The length is checked before anything is written, but a bad character found later leaves the
// earlier groups in out.
std::optional<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out, Alphabet alphabet) {
  const DecodeTable& t = alphabet == Alphabet::Standard ? kStandardTable : kUrlSafeTable;
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // A non-empty text has at least 4 characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t len = text.size() / 4 * 3 - pad;
  if (len > out.size()) return std::nullopt;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // The padded group is kept out of the loop, where its '=' would be refused.
  std::size_t groups = text.size() / 4 - (pad ? 1 : 0);
  for (std::size_t k = 0; k < groups; ++k, p += 4, o += 3) {
    // '=' and every character outside the alphabet map to -1, which sets the sign bit.
    std::int32_t v = std::int32_t(t[p[0]]) << 18 | std::int32_t(t[p[1]]) << 12 | std::int32_t(t[p[2]]) << 6 |
                     std::int32_t(t[p[3]]);
    if (v < 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (pad) {
    std::int32_t c0 = t[p[0]], c1 = t[p[1]], c2 = pad == 1 ? t[p[2]] : 0;
    if (c0 < 0 || c1 < 0 || c2 < 0) return std::nullopt;
    // "TQ==" gives 0x4C0000 + 0x10000 and passes; "TR==" leaves 0x1000 in the low bits and is
    // refused.
    std::uint32_t v = std::uint32_t(c0) << 18 | std::uint32_t(c1) << 12 | std::uint32_t(c2) << 6;
    // The bits below the last whole byte must be zero.
    if (pad == 2 ? (v & 0xffff) != 0 : (v & 0xff) != 0) return std::nullopt;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (pad == 1) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  return len;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Alphabet alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Sized as if there were no padding, then trimmed by up to two bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  auto n = decode_into(text, out, alphabet);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace vex::base64
