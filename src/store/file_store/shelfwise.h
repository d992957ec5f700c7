// shelfwise: the directory-path generator of the stores.
//
// It hands out directory paths in a fixed order, like an odometer, so that no directory
// ever holds more than 1000 subdirectories. A path is a list of 16-bit segments whose first
// one (the depth marker) counts the others: [0], [1, 0] ... [1, 999], [2, 0, 0] ... Its byte
// form (two big-endian bytes per segment, nothing else) is what the stores persist as the
// "last-path" setting, so a restarted store goes on where it left off.
//
// The package does no I/O and depends on nothing else of the service.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vex::shelfwise {

// Why a stored byte form was refused.
enum class PathError : std::uint8_t {
  Format,  // the depth marker is not the number of segments after it
  Length,  // an odd number of bytes
  Range,   // a segment of 1000 or more
};

// "Invalid path format", "Invalid segment length", "Invalid segment format".
std::string_view message(PathError e) noexcept;
// The variant name ("Format", "Length", "Range").
std::string_view name(PathError e) noexcept;

class Path {
 public:
  Path() = default;

  const std::vector<std::uint16_t>& segments() const noexcept { return segments_; }
  bool empty() const noexcept { return segments_.empty(); }

  // Two bytes per segment, big-endian, in order.
  std::vector<std::uint8_t> to_be_bytes() const;
  // Decodes a byte form; only well-formed paths are accepted (no bytes: the empty path).
  static std::variant<Path, PathError> from_be_bytes(std::vector<std::uint8_t> bytes);
  // One text per segment: its decimal digits padded to three ("007", "045", "300").
  std::vector<std::string> to_strings() const;

  friend bool operator==(const Path&, const Path&) = default;

 private:
  friend class Generator;
  explicit Path(std::vector<std::uint16_t> segments) : segments_(std::move(segments)) {}
  std::vector<std::uint16_t> segments_;
};

// A shared handle to one position. Copies share it; next() may be called from any thread.
class Generator {
 public:
  // At the empty path: the first next() gives [0].
  Generator();
  static Generator from_existing(Path path);

  // Advances the shared position by one step and returns a copy of the new one.
  Path next() const;

 private:
  struct State {
    std::mutex mu;
    std::vector<std::uint16_t> segments;
  };
  explicit Generator(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace vex::shelfwise
