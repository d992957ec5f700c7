// The processing chain: an ordered list of (operation, value) pairs and an extension become
// the variant path that names a variant ("thumbnail/256/webp") and the magick arguments that
// make it ("-sample", "256x256>").
//
// Five operations exist, selected by their exact key: identity (adds nothing), thumbnail,
// resize, crop and blur. Every value is parsed into numbers and written back in canonical
// form, so "thumbnail=0256" and "thumbnail=+256" name one variant, and no text of the request
// ever reaches magick as it was given: each argument is rendered from a parsed value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace vex::processor {

inline constexpr const char* kTarget = "vexilo::processor";

// One resampling filter of a resize: matched by its lower-case key, written by its name.
struct ResizeFilter {
  enum class Value : std::uint8_t { Lanczos, LanczosSharp, Lanczos2, Lanczos2Sharp, Mitchell, RobidouxSharp };
  Value value;

  // The filter whose key is `text` lower-cased; none for any other text.
  static std::optional<ResizeFilter> from_text(std::string_view text);
  std::string_view name() const;
};

// Fit inside an n by n box, or at most n pixels.
struct ResizeKind {
  enum class Kind : std::uint8_t { Dimensions, Area };
  Kind kind;
  std::uint64_t n;
};

struct Identity {};
struct Thumbnail {
  std::uint64_t size;
};
struct Resize {
  std::optional<ResizeFilter> filter;
  ResizeKind kind;
};
struct Crop {
  std::uint64_t width;
  std::uint64_t height;
};
struct Blur {
  double sigma;
};

using Processor = std::variant<Identity, Thumbnail, Resize, Crop, Blur>;

// The operation that `key` names (exactly) with `value` parsed; none when either is refused.
std::optional<Processor> parse_processor(std::string_view key, std::string_view value);
// Appends the operation's path components and its magick arguments.
void write_path(const Processor& p, std::vector<std::string>& components);
void write_command(const Processor& p, std::vector<std::string>& args);

// A floating-point number by the standard decimal grammar: optional sign, digits with an
// optional fraction and exponent, or "inf", "infinity", "nan" in any letter case.
std::optional<double> parse_float(std::string_view text);
// The shortest digits that read back as `v`, in fixed notation (never an exponent, no
// fraction for whole numbers); "NaN", "inf" and "-inf" for the special values.
std::string format_float(double v);

// Lowers every blur of `args` whose sigma exceeds `longest_side` (the larger side of the
// source; no operation of a chain enlarges it) to that side. With such a sigma every pixel is
// blended with nearly all the others and a wider Gaussian changes the picture little more,
// while the kernel's width, so the blur's cost, keeps growing with sigma: this bounds the
// cost by the picture's size. Not-a-number and the infinities stay: ImageMagick refuses them
// before any work. A side of 0 (a size not known) bounds nothing.
void bound_blurs(std::vector<std::string>& args, std::uint64_t longest_side);

struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t area() const { return width * height; }
  friend bool operator==(const Size&, const Size&) = default;
};

// One operation of a command as the picture goes through it: its kind and the sizes before
// and after it.
struct Step {
  // Scale: "-sample" (the nearest pixel); Resize: "-resize" (a filter's kernel).
  enum class Kind : std::uint8_t { Scale, Resize, Crop, Blur };
  Kind kind;
  Size in;
  Size out;
};

// The steps of a command that `write_command` wrote, in order, with the sizes ImageMagick's
// geometry gives a picture of size `input` (a box fit never enlarges, an area fit keeps the
// shape, an aspect crop keeps the largest centred part of that shape; no side below one
// pixel). Known before any tool runs, for the limits of what a variant may cost.
std::vector<Step> command_steps(const std::vector<std::string>& args, Size input);

// Raises every area ("N@>") of `args` too small for the shape of the picture that operation
// gets, from `input` on, to the least that keeps its short side one pixel: below it the tool
// makes a side of no pixels and fails, for what is only a small area asked of a long picture.
// An input of no size (not known) changes nothing.
void bound_areas(std::vector<std::string>& args, Size input);

// The variant path and the magick arguments of the chain.
struct Chain {
  std::string path;
  std::vector<std::string> args;
};

using OperationPairs = std::span<const std::pair<std::string, std::string>>;

// Walks the pairs in order and appends `ext` as the last path component. A key that names
// no operation, or a value its operation refuses, fails the whole chain with ParsePath.
Result<Chain, Error> build_chain(OperationPairs args, std::string_view ext);

}  // namespace vex::processor
