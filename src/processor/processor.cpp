/*
 * Turns key/value operations into two parallel products: a path that names the result and the
 * magick arguments that make it. build_chain parses each pair into a Processor, then has
 * write_path and write_command append to the two lists in the same order, so the parsed value and
 * not the request's spelling decides both. The remaining functions work on finished arguments and
 * an input size: command_steps replays the geometry to predict the size at each step, while
 * bound_areas and bound_blurs rewrite values in place that are extreme for that picture. They read
 * back the text write_command produced, so its formats and these readers must change together.
 */
#include "processor/processor.h"

#include <algorithm>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/cli/decimal.h"
#include "trace/trace.h"

namespace vex::processor {

namespace {

struct FilterEntry {
  ResizeFilter::Value value;
  std::string_view key;
  std::string_view name;
};

// ResizeFilter::name() indexes this table by the enum's numeric value, so the rows must stay in
// the order of the enumerators. The key must be all lower case, because ieq lowers only the text
// it is compared with.
constexpr std::array<FilterEntry, 6> kFilters = {{
    {ResizeFilter::Value::Lanczos, "lanczos", "Lanczos"},
    {ResizeFilter::Value::LanczosSharp, "lanczossharp", "LanczosSharp"},
    {ResizeFilter::Value::Lanczos2, "lanczos2", "Lanczos2"},
    {ResizeFilter::Value::Lanczos2Sharp, "lanczos2sharp", "Lanczos2Sharp"},
    {ResizeFilter::Value::Mitchell, "mitchell", "Mitchell"},
    {ResizeFilter::Value::RobidouxSharp, "robidouxsharp", "RobidouxSharp"},
}};

// What magick gets when a resize names no filter.
constexpr std::string_view kDefaultFilter = "Lanczos2";

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  auto r = cli::parse_decimal<std::uint64_t>(text);
  if (!r) return std::nullopt;
  return *r;
}

// Lowers only `a`; `b` must already be lower case, or an upper-case letter in it can never match.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal grammar without sign: digits, an optional fraction, an optional exponent;
// at least one digit before the exponent.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, mantissa = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa;
  }
  // Digits on either side of the point count, so "5." and ".5" pass while "." and "e5" do not.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    // An exponent marker needs digits after it: "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Accepts "300", "lanczos2.300" and "lanczos2.a50000", where the 'a' marks a pixel area instead of
// a box side. Without a dot the whole value must be a number, so a filter or an area needs the
// dot: ".a50000" is an area with no filter.
std::optional<Processor> parse_resize(std::string_view value) {
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) {
    auto n = parse_u64(value);
    if (!n) return std::nullopt;
    return Resize{std::nullopt, {ResizeKind::Kind::Dimensions, *n}};
  }
  // An unknown or empty filter name is not an error: "foo.300" gives no filter, so it gets the
  // same path as "300" and the default filter in the command.
  std::optional<ResizeFilter> filter = ResizeFilter::from_text(value.substr(0, dot));
  std::string_view size = value.substr(dot + 1);
  ResizeKind::Kind kind = ResizeKind::Kind::Dimensions;
  if (!size.empty() && size.front() == 'a') {
    kind = ResizeKind::Kind::Area;
    // Strips the whole run of 'a's, so "aa500" reads as "a500". The min covers a size made of
    // nothing but 'a's, where the search returns npos and remove_prefix must not go past the end.
    size.remove_prefix(std::min(size.find_first_not_of('a'), size.size()));
  }
  auto n = parse_u64(size);
  if (!n) return std::nullopt;
  // An area of no pixels leaves no image to make.
  if (kind == ResizeKind::Kind::Area && *n == 0) return std::nullopt;
  return Resize{filter, {kind, *n}};
}

std::optional<Processor> parse_crop(std::string_view value) {
  const auto x = value.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(x + 1);
  // The height stops at a second 'x' and the rest is ignored: "16x9x5" is read, and later written,
  // as 16x9.
  std::string_view h_text = rest.substr(0, rest.find('x'));
  auto w = parse_u64(value.substr(0, x));
  auto h = parse_u64(h_text);
  if (!w || !h) return std::nullopt;
  // Both terms are ratio parts, not pixels. The lower bound keeps zero out of the divisions in
  // crop_aspect, and the upper one keeps its products small.
  auto in_range = [](std::uint64_t v) { return v >= 1 && v <= 20; };
  if (!in_range(*w) || !in_range(*h)) return std::nullopt;
  return Crop{*w, *h};
}

std::string args_debug(OperationPairs args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    // The debug format quotes and escapes the strings, so control characters in a request do not
    // reach the trace raw. One pair comes out as [("resize", "300")].
    out += fmt::format("({:?}, {:?})", args[i].first, args[i].second);
  }
  return out + "]";
}

}  // namespace

std::optional<ResizeFilter> ResizeFilter::from_text(std::string_view text) {
  for (const auto& f : kFilters)
    if (ieq(text, f.key)) return ResizeFilter{f.value};
  return std::nullopt;
}

std::string_view ResizeFilter::name() const {
  return kFilters[static_cast<std::size_t>(value)].name;
}

// Reads an optional sign, then a decimal, "inf", "infinity" or "nan" in either letter case.
// Infinities and NaN are valid results here, so a caller that needs a finite number checks for
// that itself, as the blur branch of parse_processor does.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  double v;
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    v = HUGE_VAL;
  } else if (ieq(body, "nan")) {
    v = std::nan("");
  } else {
    // from_chars alone would accept a second minus sign, as in "+-5", or stop early at "1e";
    // checking the grammar first refuses both.
    if (!is_decimal(body)) return std::nullopt;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Too large is infinite and too small is zero, as a correctly rounded reading gives.
      std::string copy(body);
      // from_chars leaves v unset when the value is out of range, so it must be assigned here.
      // strtod needs a terminated string, which a view does not promise, hence the copy.
      v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc() || end != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// Writes the shortest text that reads back as the same double, without an exponent, so equal
// sigmas give equal paths: "2", "2.0" and "2e0" all become "2".
std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come out in scientific form ("1e+23", "-1.5e+00");
  // they are then placed around the decimal point by hand.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  // No digit falls after the point, so zeros fill up to the units: 1500 is "1.5e+03", digits "15"
  // with exponent 3, and gets two zeros.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: 12.5 is "1.25e+01", digits "125" with exponent 1, split
    // into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    // The value is below one: 0.05 is "5e-02", so one zero goes between the point and the 5.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::optional<Processor> parse_processor(std::string_view key, std::string_view value) {
  if (key == "identity") return Identity{};
  if (key == "thumbnail") {
    auto n = parse_u64(value);
    if (!n) return std::nullopt;
    return Thumbnail{*n};
  }
  if (key == "resize") return parse_resize(value);
  if (key == "crop") return parse_crop(value);
  if (key == "blur") {
    // A sigma that is no finite number (NaN, an infinity, a decimal past the largest double)
    // is no blur any tool can apply.
    auto s = parse_float(value);
    if (!s || !std::isfinite(*s)) return std::nullopt;
    return Blur{*s};
  }
  return std::nullopt;
}

// Appends the operation's name and its canonical value as separate components. Identity adds
// nothing, so it leaves no trace in the path. Sizes are written as parsed, without the cap
// write_command applies, so two sizes above that cap keep different paths though their arguments
// agree.
void write_path(const Processor& p, std::vector<std::string>& c) {
  struct Visit {
    std::vector<std::string>& c;
    void operator()(const Identity&) const {}
    void operator()(const Thumbnail& t) const {
      c.emplace_back("thumbnail");
      c.push_back(std::to_string(t.size));
    }
    void operator()(const Resize& r) const {
      c.emplace_back("resize");
      std::string v;
      if (r.filter) v += r.filter->name();
      // The dot is written whenever a filter or the area mark precedes the number, which keeps the
      // text readable by parse_resize: "Lanczos2.300", ".a50000", or plain "300".
      if (r.filter || r.kind.kind == ResizeKind::Kind::Area) v += '.';
      if (r.kind.kind == ResizeKind::Kind::Area) v += 'a';
      v += std::to_string(r.kind.n);
      c.push_back(std::move(v));
    }
    void operator()(const Crop& k) const {
      c.emplace_back("crop");
      c.push_back(fmt::format("{}x{}", k.width, k.height));
    }
    void operator()(const Blur& b) const {
      c.emplace_back("blur");
      c.push_back(format_float(b.sigma));
    }
  };
  std::visit(Visit{c}, p);
}

namespace {

// No side may round down to zero, however thin the picture becomes.
std::uint64_t at_least_one(double v) { return v < 1 ? 1 : static_cast<std::uint64_t>(v); }

// A fit inside a `box` by `box` square that only shrinks.
Size fit_box(Size in, std::uint64_t box) {
  if (in.width <= box && in.height <= box) return in;
  // The tighter side decides the scale: 4000x3000 in a box of 1000 takes min(0.25, 0.333) and
  // becomes 1000x750.
  const double scale = std::min(static_cast<double>(box) / static_cast<double>(in.width),
                                static_cast<double>(box) / static_cast<double>(in.height));
  return {at_least_one(std::floor(static_cast<double>(in.width) * scale + 0.5)),
          at_least_one(std::floor(static_cast<double>(in.height) * scale + 0.5))};
}

// A fit into at most `area` pixels that only shrinks.
Size fit_area(Size in, std::uint64_t area) {
  if (in.area() <= area) return in;
  const double scale = std::sqrt(static_cast<double>(area) / static_cast<double>(in.area()));
  // Truncates where fit_box rounds, so the product stays within the area: 4000x3000 into 1000000
  // gives 1154x866, or 999364 pixels, while rounding to 1155x866 would exceed it. Only a side
  // raised to 1 can break that limit.
  return {at_least_one(static_cast<double>(in.width) * scale),
          at_least_one(static_cast<double>(in.height) * scale)};
}

// The largest centred part of shape `w`:`h`.
Size crop_aspect(Size in, std::uint64_t w, std::uint64_t h) {
  // Compares the two shapes by cross-multiplying, which is exact in integers. For 16:9, 4000x3000
  // gives 36000 against 48000, so it is too tall: the width stays and the height becomes 2250.
  if (in.width * h > in.height * w)
    return {at_least_one(std::floor(static_cast<double>(in.height * w) / static_cast<double>(h) + 0.5)), in.height};
  return {in.width, at_least_one(std::floor(static_cast<double>(in.width * h) / static_cast<double>(w) + 0.5))};
}

// "NxN>" or "N@>": the number before the marker.
std::optional<std::uint64_t> geometry_number(std::string_view g, char marker) {
  const auto end = g.find(marker);
  if (end == std::string_view::npos) return std::nullopt;
  return parse_u64(g.substr(0, end));
}

}  // namespace

// Replays the arguments in order, each step starting from the size the previous one left. Options
// that do not change geometry, such as -filter and -gravity, give no step, and an operation whose
// value cannot be read is skipped with the size unchanged.
std::vector<Step> command_steps(const std::vector<std::string>& args, Size input) {
  std::vector<Step> steps;
  Size size = input;
  auto add = [&](Step::Kind kind, Size out) {
    steps.push_back(Step{kind, size, out});
    size = out;
  };
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string_view a = args[i];
    const std::string_view value = args[i + 1];
    if (a == "-sample" || a == "-resize") {
      const Step::Kind kind = a == "-sample" ? Step::Kind::Scale : Step::Kind::Resize;
      if (value.find('@') != std::string_view::npos) {
        if (auto n = geometry_number(value, '@')) add(kind, fit_area(size, *n));
      } else if (auto n = geometry_number(value, 'x')) {
        add(kind, fit_box(size, *n));
      }
      // Steps over the value so that it is not examined as an option itself.
      ++i;
    } else if (a == "-crop") {
      const auto colon = value.find(':');
      const auto plus = value.find('+');
      auto w = colon == std::string_view::npos ? std::nullopt : parse_u64(value.substr(0, colon));
      // With no '+', `plus` is npos and the count is huge; substr clamps it to the end of the
      // text.
      auto h = colon == std::string_view::npos ? std::nullopt : parse_u64(value.substr(colon + 1, plus - colon - 1));
      if (w && h && *w && *h) add(Step::Kind::Crop, crop_aspect(size, *w, *h));
      ++i;
    } else if (a == "-blur") {
      add(Step::Kind::Blur, size);
      ++i;
    }
  }
  return steps;
}

// Raises an area limit that would shrink the short side below one pixel. For a 3000x2 picture at
// that step, "100@>" becomes "1500@>": the scale is then 0.5 and the result 1500x1.
void bound_areas(std::vector<std::string>& args, Size input) {
  if (input.width == 0 || input.height == 0) return;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] != "-resize" && args[i] != "-sample") || args[i + 1].find('@') == std::string::npos) continue;
    const std::optional<std::uint64_t> n = geometry_number(args[i + 1], '@');
    if (!n) continue;
    // Earlier operations may have changed the shape, so the size is taken just before this one.
    // Areas already raised by this loop are in the prefix and count too.
    const std::vector<Step> before = command_steps(std::vector<std::string>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i)), input);
    const Size at = before.empty() ? input : before.back().out;
    const std::uint64_t shortest = std::min(at.width, at.height);
    const std::uint64_t longest = std::max(at.width, at.height);
    // sqrt(n / area) times the short side is at least 1 once n >= longest / shortest.
    const std::uint64_t least = longest / shortest + (longest % shortest != 0 ? 1 : 0);
    if (*n < least) args[i + 1] = fmt::format("{}@>", least);
  }
}

// The largest size ImageMagick's geometry parser reads: past 2^31 - 1 its numbers wrap and a
// box or area meant to leave a picture as it is makes it 1x1. No picture reaches it, so a
// larger size is written as this one and means the same: unchanged, in the service's own
// geometry (command_steps reads what is written) and in the tool.
constexpr std::uint64_t kMaxGeometry = 2147483647;

// Appends the magick options for one operation. The '>' suffix makes a resize only shrink, and '@'
// makes its number a pixel area; fit_box and fit_area mirror both.
void write_command(const Processor& p, std::vector<std::string>& a) {
  struct Visit {
    std::vector<std::string>& a;
    void operator()(const Identity&) const {}
    void operator()(const Thumbnail& t) const {
      a.emplace_back("-sample");
      a.push_back(fmt::format("{0}x{0}>", std::min(t.size, kMaxGeometry)));
    }
    void operator()(const Resize& r) const {
      // A filter is a setting that affects the operators after it, so it must come before -resize.
      // The same holds for -gravity and -crop below.
      a.emplace_back("-filter");
      a.emplace_back(r.filter ? r.filter->name() : kDefaultFilter);
      a.emplace_back("-resize");
      const std::uint64_t n = std::min(r.kind.n, kMaxGeometry);
      if (r.kind.kind == ResizeKind::Kind::Area)
        a.push_back(fmt::format("{}@>", n));
      else
        a.push_back(fmt::format("{0}x{0}>", n));
    }
    void operator()(const Crop& k) const {
      a.emplace_back("-gravity");
      a.emplace_back("center");
      a.emplace_back("-crop");
      a.push_back(fmt::format("{}:{}+0+0", k.width, k.height));
    }
    void operator()(const Blur& b) const {
      // The Gaussian as two one-dimensional passes: the same picture as the two-dimensional
      // kernel, at a cost that grows with sigma instead of its square.
      a.emplace_back("-blur");
      // A radius of 0 lets ImageMagick derive the kernel's radius from sigma.
      a.push_back("0x" + format_float(b.sigma));
    }
  };
  std::visit(Visit{a}, p);
}

// Caps sigma at the picture's longest side: with a side of 4000, "0x9000" becomes "0x4000". Only
// the arguments change, so the variant keeps the path of the requested sigma.
void bound_blurs(std::vector<std::string>& args, std::uint64_t longest_side) {
  if (longest_side == 0) return;  // a size not known
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-blur" || args[i + 1].rfind("0x", 0) != 0) continue;
    const std::optional<double> sigma = parse_float(std::string_view(args[i + 1]).substr(2));
    const double side = static_cast<double>(longest_side);
    if (sigma && std::isfinite(*sigma) && std::fabs(*sigma) > side) args[i + 1] = "0x" + format_float(side);
  }
}

// Pairs apply in the given order, and the first one that does not parse fails the whole chain. For
// thumbnail=300 and blur=2.5 with extension "webp", the path is "thumbnail/300/blur/2.5/webp" and
// the arguments are -sample 300x300> -blur 0x2.5.
Result<Chain, Error> build_chain(OperationPairs args, std::string_view ext) {
  auto span = VEX_SPAN(trace::Level::Debug, kTarget, "build_chain", {"args", args_debug(args)},
                       {"ext", fmt::format("{:?}", ext)});
  auto entered = span.enter();
  std::vector<std::string> components;
  Chain chain;
  for (const auto& [key, value] : args) {
    std::optional<Processor> p = parse_processor(key, value);
    if (!p) return Err(Error(kind::ParsePath{}));
    write_path(*p, components);
    write_command(*p, chain.args);
  }
  // The extension goes in as given, without a check here, and adds no argument; with no operations
  // it is the whole path.
  components.emplace_back(ext);
  for (const auto& c : components) {
    if (!chain.path.empty()) chain.path += '/';
    chain.path += c;
  }
  return chain;
}

}  // namespace vex::processor
