/*
 * Turns a shared counter into directory positions and converts those positions to and from bytes
 * and text. Generator::next advances the counter under its mutex and returns a detached Path;
 * to_be_bytes encodes that Path, and from_be_bytes checks the bytes before from_existing can seed
 * a new counter with the result.
 */
#include "store/file_store/shelfwise.h"

#include <utility>

namespace vex::shelfwise {

namespace {
constexpr std::uint16_t kMax = 999;
}

std::string_view message(PathError e) noexcept {
  switch (e) {
    case PathError::Format:
      return "Invalid path format";
    case PathError::Length:
      return "Invalid segment length";
    case PathError::Range:
      return "Invalid segment format";
  }
  return "Invalid path format";
}

std::string_view name(PathError e) noexcept {
  switch (e) {
    case PathError::Format:
      return "Format";
    case PathError::Length:
      return "Length";
    case PathError::Range:
      return "Range";
  }
  return "Format";
}

std::vector<std::uint8_t> Path::to_be_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(segments_.size() * 2);
  for (std::uint16_t s : segments_) {
    out.push_back(static_cast<std::uint8_t>(s >> 8));
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
  }
  return out;
}

std::variant<Path, PathError> Path::from_be_bytes(std::vector<std::uint8_t> bytes) {
  // The checks run in a fixed order: length, depth marker, then each segment's range.
  if (bytes.size() % 2 != 0) return PathError::Length;
  std::vector<std::uint16_t> segments;
  segments.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    segments.push_back(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  }
  if (segments.empty()) return Path();
  // The empty case has to return first, because this reads segments[0]. For [2, 0, 0] the marker 2
  // equals 3 - 1 and passes; a lone [1000] fails here as Format, so Range is reported only once
  // the marker fits.
  if (segments[0] != segments.size() - 1) return PathError::Format;
  for (std::uint16_t s : segments) {
    if (s > kMax) return PathError::Range;
  }
  return Path(std::move(segments));
}

std::vector<std::string> Path::to_strings() const {
  std::vector<std::string> out;
  out.reserve(segments_.size());
  for (std::uint16_t s : segments_) {
    std::string text = std::to_string(s);
    if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
    out.push_back(std::move(text));
  }
  return out;
}

Generator::Generator() : st_(std::make_shared<State>()) {}

Generator Generator::from_existing(Path path) {
  auto st = std::make_shared<State>();
  st->segments = std::move(path.segments_);
  return Generator(std::move(st));
}

Path Generator::next() const {
  // Held until the copy is built, so concurrent callers each get their own step.
  std::lock_guard lock(st_->mu);
  auto& seg = st_->segments;
  if (seg.empty()) {
    seg.push_back(0);
  } else {
    // Odometer step from the last segment; a carry into the depth marker (or past it, once
    // every segment is at its maximum) adds one segment so the marker keeps counting them.
    bool grow = true;
    for (std::size_t i = seg.size(); i-- > 0;) {
      if (seg[i] < kMax) {
        ++seg[i];
        // From [1, 4] the last segment becomes 5 with i at 1, so nothing grows. From [1, 999] it
        // wraps to 0, the marker goes to 2 with i at 0, and the appended 0 gives [2, 0, 0].
        grow = i == 0;
        break;
      }
      seg[i] = 0;
    }
    if (grow) seg.push_back(0);
  }
  return Path(std::vector<std::uint16_t>(seg.begin(), seg.end()));
}

}  // namespace vex::shelfwise
