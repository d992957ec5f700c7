/*
 * Rewrites an MP4 box by box, reducing its decoder configurations and dropping ICC colour
 * profiles, and separately tells whether a movie box is stored compressed.
 * keep_mp4_decoder_configuration runs mp4_boxes once to learn the new length and, when the movie
 * box comes before the media data, again with the difference, so that the chunk offsets follow the
 * moved samples. Parents are written after their children, from the children's new bytes. A box
 * that fails to parse at any level visited empties the whole result.
 */
#include "validate/mp4_filter.h"

#include <array>
#include <cstdint>
#include <string>

#include "discover/iso_boxes.h"
#include "validate/av1_config.h"
#include "validate/filter_bytes.h"

namespace vex::validate {

using namespace filter;

namespace {

// The parameter sets of an "hvcC" (video, sequence and picture: 32, 33, 34), without its
// other arrays (SEI among them).
std::optional<std::string> hvcc_parameter_sets(std::string_view p) {
  // 22 bytes of fixed fields and the count of arrays have to be there before the first array.
  if (p.size() < 23) return std::nullopt;
  std::string arrays;
  std::size_t kept = 0;
  std::size_t at = 23;
  for (std::size_t n = static_cast<unsigned char>(p[22]); n > 0; --n) {
    if (p.size() - at < 3) return std::nullopt;
    const std::size_t start = at;
    const unsigned type = static_cast<unsigned char>(p[at]) & 0x3F;
    std::size_t units = be(p, at + 1, 2);
    at += 3;
    for (; units > 0; --units) {
      if (p.size() - at < 2) return std::nullopt;
      const std::size_t length = be(p, at, 2);
      // The test above left at least 2 bytes, so this subtraction cannot wrap.
      if (length > p.size() - at - 2) return std::nullopt;
      at += 2 + length;
    }
    // An unwanted array is still walked to its end, since only its units' lengths tell where the
    // next one starts.
    if (type < 32 || type > 34) continue;
    arrays.append(p.substr(start, at - start));
    ++kept;
  }
  std::string out(p.substr(0, 22));
  // The count has to match the arrays kept: of four arrays with types 32, 33, 34 and 39, three
  // stay and 3 is written. It fits the byte, as the original count did.
  out.push_back(static_cast<char>(kept));
  out += arrays;
  return out;
}

// The boxes of `b`, rewritten: the containers down to the sample entries descended, the
// decoder configurations filtered, the chunk offsets moved by `shift`; every other box as
// it is. None past kMaxNesting levels down.
std::optional<std::string> mp4_boxes(std::string_view b, std::int64_t shift, bool entries,
                                     unsigned depth = 0) {
  if (depth > kMaxNesting) return std::nullopt;
  constexpr std::array<std::string_view, 5> kContainers = {"moov", "trak", "mdia", "minf", "stbl"};
  constexpr std::array<std::string_view, 5> kEntries = {"avc1", "avc3", "hvc1", "hev1", "av01"};
  std::string out;
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) return std::nullopt;
    const auto [size, header] = *head;
    const std::string_view type = b.substr(at + 4, 4);
    const std::string_view payload = b.substr(at + header, size - header);
    std::optional<std::string> kept;
    if (one_of(type, kContainers)) {
      kept = mp4_boxes(payload, shift, false, depth + 1);
    } else if (type == "stsd" && payload.size() >= 8) {
      // The first 8 bytes, version, flags and entry count, are copied as they are. Only directly
      // below this box is `entries` true, so a box elsewhere that shares a sample entry's name is
      // not descended.
      auto inner = mp4_boxes(payload.substr(8), shift, true, depth + 1);
      if (inner) kept = std::string(payload.substr(0, 8)) + *inner;
    } else if (entries && one_of(type, kEntries) && payload.size() >= 78) {
      // A video sample entry has 78 bytes of fixed fields before its child boxes, where the
      // decoder configuration sits.
      auto inner = mp4_boxes(payload.substr(78), shift, false, depth + 1);
      if (inner) kept = std::string(payload.substr(0, 78)) + *inner;
    } else if (type == "hvcC") {
      kept = hvcc_parameter_sets(payload);
    } else if (type == "av1C") {
      kept = av1c_sequence_headers(payload);
    } else if (type == "colr" && discover::icc_colour(payload)) {
      at += size;  // a colour profile: no stored picture keeps one
      continue;
    } else if ((type == "stco" || type == "co64") && shift != 0 && payload.size() >= 8) {
      const std::size_t width = type == "stco" ? 4 : 8;
      const std::uint64_t count = be(payload, 4, 4);
      // A count beyond what the payload holds is refused, which keeps the loop's reads inside it.
      if (count > (payload.size() - 8) / width) return std::nullopt;
      std::string moved(payload.substr(0, 8));
      // A negative shift cast to unsigned wraps, so the addition subtracts: offset 5000 with shift
      // -100 becomes 4900.
      for (std::uint64_t i = 0; i < count; ++i)
        put_be(moved, be(payload, 8 + i * width, width) + static_cast<std::uint64_t>(shift), width);
      moved.append(payload.substr(8 + count * width));
      kept = std::move(moved);
    } else {
      out.append(b.substr(at, size));
      at += size;
      continue;
    }
    if (!kept) return std::nullopt;
    put_box(out, type, *kept);
    at += size;
  }
  return out;
}

// Whether the boxes of `b`, and those of the containers among them, hold a compressed movie
// box; none past kMaxNesting levels down.
bool compressed_movie(std::string_view b, unsigned depth = 0) {
  // Nesting too deep to follow counts as compressed, so mp4_movie_plain answers false for it.
  if (depth > kMaxNesting) return true;
  constexpr std::array<std::string_view, 8> kContainers = {"moov", "trak", "mdia", "minf",
                                                          "stbl", "edts", "udta", "dinf"};
  discover::IsoBoxes boxes(b);
  while (auto box = boxes.next()) {
    if (box->type == "cmov") return true;
    if (one_of(box->type, kContainers) && compressed_movie(box->payload, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool mp4_movie_plain(std::string_view bytes) {
  constexpr std::array<std::string_view, 10> kTopLevel = {"ftyp", "moov", "mdat", "free", "skip",
                                                         "wide", "pnot", "uuid", "meta", "styp"};
  // A file that does not open with one of these boxes is not searched and passes as plain.
  if (bytes.size() < 8 || !one_of(bytes.substr(4, 4), kTopLevel)) return true;
  return !compressed_movie(bytes);
}

std::optional<Bytes> keep_mp4_decoder_configuration(Bytes bytes) {
  const std::string_view b = bytes.view();
  auto kept = mp4_boxes(b, 0, false);
  if (!kept) return std::nullopt;
  // With the length unchanged there is no offset to move, and the input itself is returned.
  if (kept->size() == b.size()) return bytes;
  // The movie box before the media data: the data moved by the difference.
  bool moov_first = false;
  for (std::size_t at = 0; at < b.size();) {
    const auto head = box_at(b, at);
    if (!head) break;
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "mdat") break;
    if (type == "moov") {
      moov_first = true;
      break;
    }
    at += head->size;
  }
  if (moov_first) {
    // The second pass starts again from the original bytes, whose offsets are still unshifted.
    // Moved offsets keep their width, so the length and the shift taken from it still hold: 10,000
    // bytes reduced to 9,940 give a shift of -60.
    kept = mp4_boxes(b, static_cast<std::int64_t>(kept->size()) - static_cast<std::int64_t>(b.size()), false);
    if (!kept) return std::nullopt;
  }
  return Bytes::from_string(std::move(*kept));
}

}  // namespace vex::validate
