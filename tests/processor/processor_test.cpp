// The processing chain: the variant paths and magick arguments of every operation, the
// parsing and writing of their values, and the request-side filter and extension checks.
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "processor/process_chain.h"
#include "processor/processor.h"
#include "http/query.h"
#include "support/media/media_fixtures.h"

namespace vex::processor {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// Checks the way from a request's operation pairs to a variant path and the magick arguments that
// produce it, mostly with tables of inputs and expected results. build_chain makes both from the
// pairs and an extension, and build_process_chain puts the extension check and the configured
// filters in front of it. bound_blurs and bound_areas then adjust the arguments to a picture's
// size, and command_steps predicts the size after each step, which a real ImageMagick run has to
// confirm. The last table starts from whole query strings, so decoding is covered too.
struct ChainCase {
  Pairs pairs;
  // Becomes the last segment of the path exactly as given: ".webp" keeps its dot, since
  // build_chain does not check extensions.
  std::string ext;
  // Empty path: the chain is refused.
  std::string path;
  // Compared only for accepted chains.
  Strings args;
};

// A resize value is an optional filter name, a dot, and a size, or an area marked by "a". An
// unknown filter is dropped from the path, so "foo.200" gives resize/200, while a known one is
// kept in its standard spelling, so "lanczos2.200" gives resize/Lanczos2.200. Both run the same
// arguments, because Lanczos2 is also the default, yet they are two variants. A leading dot is
// kept as well: ".a40000" is valid, "a40000" without it is refused.
TEST(BuildChain, Table) {
  // Values are rewritten in one form, so "+0256" and "256" share a path, as "2.0" and "2" do. Crop
  // sides of 1 and 20 pass while 0 and 21 are refused, a third number is ignored, and 20x20 is not
  // reduced to 1x1. The largest 64-bit number still parses: its path keeps every digit and only
  // the argument is cut to 2147483647. One more overflows and is refused.
  const std::vector<ChainCase> cases = {
      // The worked examples, one pair each.
      {{{"thumbnail", "256"}}, "webp", "thumbnail/256/webp", {"-sample", "256x256>"}},
      {{{"thumbnail", "+0256"}}, "webp", "thumbnail/256/webp", {"-sample", "256x256>"}},
      {{{"resize", "200"}}, "png", "resize/200/png", {"-filter", "Lanczos2", "-resize", "200x200>"}},
      {{{"resize", "foo.200"}}, "png", "resize/200/png", {"-filter", "Lanczos2", "-resize", "200x200>"}},
      {{{"resize", "lanczos2.200"}}, "png", "resize/Lanczos2.200/png",
       {"-filter", "Lanczos2", "-resize", "200x200>"}},
      {{{"resize", "LANCZOSSHARP.10"}}, "png", "resize/LanczosSharp.10/png",
       {"-filter", "LanczosSharp", "-resize", "10x10>"}},
      {{{"resize", "mitchell.a40000"}}, "png", "resize/Mitchell.a40000/png",
       {"-filter", "Mitchell", "-resize", "40000@>"}},
      {{{"resize", ".a40000"}}, "png", "resize/.a40000/png",
       {"-filter", "Lanczos2", "-resize", "40000@>"}},
      {{{"resize", "robidouxsharp.aaa500"}}, "png", "resize/RobidouxSharp.a500/png",
       {"-filter", "RobidouxSharp", "-resize", "500@>"}},
      {{{"resize", "lanczos2sharp.7"}}, "png", "resize/Lanczos2Sharp.7/png",
       {"-filter", "Lanczos2Sharp", "-resize", "7x7>"}},
      {{{"resize", "Lanczos.7"}}, "png", "resize/Lanczos.7/png", {"-filter", "Lanczos", "-resize", "7x7>"}},
      {{{"crop", "16x9"}}, "png", "crop/16x9/png", {"-gravity", "center", "-crop", "16:9+0+0"}},
      {{{"crop", "16x9x4"}}, "png", "crop/16x9/png", {"-gravity", "center", "-crop", "16:9+0+0"}},
      {{{"crop", "20x20"}}, "png", "crop/20x20/png", {"-gravity", "center", "-crop", "20:20+0+0"}},
      {{{"crop", "1x1"}}, "png", "crop/1x1/png", {"-gravity", "center", "-crop", "1:1+0+0"}},
      {{{"blur", "1.5"}}, "png", "blur/1.5/png", {"-blur", "0x1.5"}},
      {{{"blur", "2.0"}}, "png", "blur/2/png", {"-blur", "0x2"}},
      {{{"blur", "-1"}}, "png", "blur/-1/png", {"-blur", "0x-1"}},
      {{{"blur", "1e20"}}, "png", "blur/100000000000000000000/png",
       {"-blur", "0x100000000000000000000"}},
      {{{"identity", "anything"}}, "png", "png", {}},
      // The edge cases.
      {{}, "webp", "webp", {}},
      {{{"identity", "x"}, {"thumbnail", "100"}}, "png", "thumbnail/100/png", {"-sample", "100x100>"}},
      {{{"resize", "100"}, {"resize", "50"}}, "png", "resize/100/resize/50/png",
       {"-filter", "Lanczos2", "-resize", "100x100>", "-filter", "Lanczos2", "-resize", "50x50>"}},
      {{{"thumbnail", "+7"}}, "png", "thumbnail/7/png", {"-sample", "7x7>"}},
      {{{"thumbnail", "0"}}, "png", "thumbnail/0/png", {"-sample", "0x0>"}},
      // Past what ImageMagick's geometry reads, the largest it reads: the same, unchanged.
      {{{"thumbnail", "18446744073709551615"}}, "png", "thumbnail/18446744073709551615/png",
       {"-sample", "2147483647x2147483647>"}},
      {{{"resize", ".a2147483648"}}, "png", "resize/.a2147483648/png",
       {"-filter", "Lanczos2", "-resize", "2147483647@>"}},
      {{{"thumbnail", "8"}}, ".webp", "thumbnail/8/.webp", {"-sample", "8x8>"}},
      // Refused: unknown or differently cased keys, and values the parsers reject.
      {{{"resize", "a40000"}}, "png", "", {}},
      {{{"resize", "lanczos2."}}, "png", "", {}},
      {{{"resize", "lanczos2.a"}}, "png", "", {}},
      {{{"resize", "-5"}}, "png", "", {}},
      {{{"crop", "21x9"}}, "png", "", {}},
      {{{"crop", "0x9"}}, "png", "", {}},
      {{{"crop", "16X9"}}, "png", "", {}},
      {{{"crop", "16"}}, "png", "", {}},
      {{{"crop", "16x"}}, "png", "", {}},
      {{{"thumbnail", "abc"}}, "png", "", {}},
      {{{"thumbnail", "-5"}}, "png", "", {}},
      {{{"thumbnail", ""}}, "png", "", {}},
      {{{"thumbnail", "+"}}, "png", "", {}},
      {{{"thumbnail", " 7"}}, "png", "", {}},
      {{{"thumbnail", "18446744073709551616"}}, "png", "", {}},
      {{{"blur", "nan(1)"}}, "png", "", {}},
      // No tool can blur by a sigma that is no finite number, nor resize to no pixels.
      {{{"blur", "NaN"}}, "png", "", {}},
      {{{"blur", "-Infinity"}}, "png", "", {}},
      {{{"blur", "1e400"}}, "png", "", {}},
      {{{"resize", ".a0"}}, "png", "", {}},
      {{{"resize", "lanczos.aaa0"}}, "png", "", {}},
      {{{"blur", "1e"}}, "png", "", {}},
      {{{"blur", "."}}, "png", "", {}},
      {{{"blur", ""}}, "png", "", {}},
      {{{"Thumbnail", "100"}}, "png", "", {}},
      {{{"sharpen", "1"}}, "png", "", {}},
      {{{"thumbnail", "10"}, {"bogus", "1"}}, "png", "", {}},
  };
  for (const auto& c : cases) {
    auto got = build_chain(c.pairs, c.ext);
    // Names only the first pair, and checks for an empty list first because front() on an empty
    // vector is undefined.
    std::string what = c.pairs.empty() ? "(none)" : c.pairs.front().first + "=" + c.pairs.front().second;
    // An empty path is free to mean refusal, since even a chain without operations has its
    // extension as path.
    if (c.path.empty()) {
      ASSERT_FALSE(got.has_value()) << what << " gave " << got->path;
      EXPECT_EQ(got.error().error_code(), "invalid-process-path") << what;
      // All refusals look alike to the client; which pair or value was wrong is not told.
      EXPECT_EQ(got.error().message(), "Provided process path is invalid");
      EXPECT_EQ(got.error().status_code(), 400u);
      // The checks below read the chain, which a refused case does not have.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->path, c.path) << what;
    EXPECT_EQ(got->args, c.args) << what;
  }
}

// The limit is applied to the size of the sigma without its sign: with a longest side of 800,
// "0x-1000" becomes "0x800", and so does 800.5, while 800 itself stays. Each -blur in the list is
// bounded by itself, and other operations such as -sample keep their values even above the limit.
// NaN and inf are left as they are.
TEST(BoundBlurs, ASigmaAboveTheLongestSideBecomesThatSide) {
  const struct {
    Strings args, bounded;
  } cases[] = {
      {{"-blur", "0x100"}, {"-blur", "0x100"}},
      {{"-blur", "0x800"}, {"-blur", "0x800"}},
      {{"-blur", "0x800.5"}, {"-blur", "0x800"}},
      {{"-blur", "0x100000000000000000000"}, {"-blur", "0x800"}},
      {{"-blur", "0x-1000"}, {"-blur", "0x800"}},
      {{"-blur", "0xNaN"}, {"-blur", "0xNaN"}},
      {{"-blur", "0xinf"}, {"-blur", "0xinf"}},
      {{"-sample", "900x900>", "-blur", "0x2", "-blur", "0x900"},
       {"-sample", "900x900>", "-blur", "0x2", "-blur", "0x800"}},
  };
  for (const auto& c : cases) {
    // bound_blurs changes the list in place, so it gets a copy and the table row stays intact for
    // the message.
    Strings args = c.args;
    bound_blurs(args, 800);
    EXPECT_EQ(args, c.bounded) << c.args.back();
  }
  Strings unknown = {"-blur", "0x5000"};
  // A longest side of 0 stands for an unknown size and switches the bound off; taken literally it
  // would turn the blur into a sigma of 0.
  bound_blurs(unknown, 0);
  EXPECT_EQ(unknown, (Strings{"-blur", "0x5000"}));
}

// The sizes the steps of a chain give, against what ImageMagick makes of the same command on a
// blank picture of that size (the geometry depends on the size alone).
TEST(CommandSteps, SizesAreImageMagicksGeometry) {
  // No expected sizes are listed, because the tool supplies them. As an example, blur, crop 1x2
  // and thumbnail 100 on 6000x4000 go from 6000x4000 to 2000x4000 and then to 50x100. Thumbnail
  // 4000 on 1920x1080 changes nothing, since the ">" in the geometry only lets pictures shrink.
  const struct {
    Pairs pairs;
    Size input;
  } cases[] = {
      {{{"thumbnail", "256"}}, {1920, 1080}},
      {{{"thumbnail", "4000"}}, {1920, 1080}},
      {{{"thumbnail", "10"}}, {3, 1000}},
      {{{"resize", "lanczos2.1000"}}, {1000, 3000}},
      {{{"resize", ".a100000"}}, {1920, 1080}},
      {{{"resize", ".a10000000"}}, {1920, 1080}},
      {{{"resize", ".a100000"}}, {70, 9001}},
      {{{"crop", "16x9"}}, {1000, 1000}},
      {{{"crop", "1x1"}}, {1920, 1080}},
      {{{"crop", "3x7"}}, {1001, 999}},
      {{{"blur", "3"}, {"crop", "1x2"}, {"thumbnail", "100"}}, {6000, 4000}},
      {{{"resize", "mitchell.a5000000"}, {"blur", "1"}}, {8000, 6000}},
      // Sizes past 2^31 leave the picture as it is, in the tool as in the service.
      {{{"thumbnail", "4294967296"}}, {1000, 400}},
      {{{"resize", ".a2147483648"}}, {1000, 400}},
      {{{"resize", "2147483648"}}, {1000, 400}},
      // An area too small for the shape keeps the short side one pixel (the tool fails on
      // a side of none).
      {{{"resize", ".a1"}}, {64, 48}},
      {{{"resize", ".a1999"}}, {2000, 1}},
      {{{"resize", ".a5"}}, {1000, 3}},
      {{{"crop", "20x1"}, {"resize", ".a2"}}, {1000, 1000}},
  };
  for (const auto& c : cases) {
    auto chain = build_chain(c.pairs, "png");
    ASSERT_TRUE(chain.has_value()) << c.pairs.front().first << "=" << c.pairs.front().second;
    // Has to run before both the prediction and the command are made, so that they work from the
    // same arguments. It matters for areas such as ".a1" on 64x48, where a side could otherwise
    // come out as zero.
    bound_areas(chain->args, c.input);
    const std::vector<Step> steps = command_steps(chain->args, c.input);
    // front() and back() are read below, so an empty list must stop the test here.
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().in, c.input);
    // The steps form an unbroken chain: each one starts from the size the one before it left.
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].in, steps[i - 1].out);
    std::string command = fmt::format("convert-im6.q16 -size {}x{} xc:none", c.input.width, c.input.height);
    // Arguments such as "256x256>" must be quoted, or the shell would take the ">" as a
    // redirection.
    for (const std::string& a : chain->args) command += " " + test_media::quote(a);
    // With 2>&1 the tool's error text lands in made.out and is shown when the status check fails.
    // A mere warning would be caught as well, because it would spoil the comparison of the sizes.
    const auto made = test_media::shell(command + " +repage -format '%w %h' info: 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_EQ(made.out, fmt::format("{} {}", steps.back().out.width, steps.back().out.height))
        << chain->path << " on " << c.input.width << "x" << c.input.height;
  }
  // Only the operations that touch the pixels are steps.
  auto identity = build_chain(Pairs{{"identity", ""}}, "png");
  ASSERT_TRUE(identity.has_value());
  EXPECT_TRUE(command_steps(identity->args, {10, 10}).empty());
}

// The digits are the fewest that read back as the same double, written without an exponent. The
// smallest positive double is about 4.94e-324, for which a single 5 is enough, so it comes out as
// 323 zeros after the point and then 5. Negative zero keeps its sign.
TEST(FormatFloat, ShortestDigitsInFixedNotation) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {2.0, "2"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      // A plain fixed-notation write gives 99999999999999991611392 here.
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << text;
}

// The whole text must be a number, with nothing before or after it. The C library's strtod is no
// drop-in replacement: it skips leading blanks and reads "0x10" and "nan(1)", all of which must
// fail here.
TEST(ParseFloat, StandardGrammar) {
  EXPECT_EQ(parse_float("+1.5"), 1.5);
  EXPECT_EQ(parse_float(".5"), 0.5);
  EXPECT_EQ(parse_float("5."), 5.0);
  EXPECT_EQ(parse_float("1.5E3"), 1500.0);
  // Too large a number is read as infinity and is not a parse error, and too small a one becomes
  // 0. Reading a value is therefore not the same as accepting it: the BuildChain table refuses
  // 1e400 as a blur.
  EXPECT_EQ(parse_float("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_float("1e-400"), 0.0);
  EXPECT_EQ(parse_float("INF"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_float("-infinity"), -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(parse_float("nAn").has_value());
  // NaN is unequal even to itself, so EXPECT_EQ would fail on the right result.
  EXPECT_TRUE(std::isnan(*parse_float("nAn")));
  // A sign or an exponent needs digits after it, a comma is no decimal point, and "infinit" is
  // neither of the two accepted words, inf and infinity.
  for (const char* bad : {"", "+", "-", "e5", "1e+", "0x10", "1.5 ", " 1", "1,5", "infinit", "nan(1)", "--1"})
    EXPECT_FALSE(parse_float(bad).has_value()) << bad;
}

// Sets only the filter names; the rest of the configuration keeps its defaults.
config::ConfigFile config_with_filters(std::set<std::string> filters) {
  config::ConfigFile c;
  c.media.filters = std::move(filters);
  return c;
}

// The names are in lower case, but request keys are matched against them in any case.
const std::set<std::string> kDefaultFilters = {"blur", "crop", "identity", "resize", "thumbnail"};

TEST(BuildProcessChain, FiltersOperationsAndReadsTheExtension) {
  const auto config = config_with_filters(kDefaultFilters);
  // "jpg" and "jpeg" name one variant; keys outside the filters are dropped silently.
  auto jpg = build_process_chain(config, {{"src", "a.png"}, {"thumbnail", "256"}, {"foo", "1"}}, "jpg");
  ASSERT_TRUE(jpg.has_value());
  EXPECT_EQ(jpg->format, TargetFormat::Jpeg);
  // The path carries the format's name, not the extension that was asked for, and neither src nor
  // foo leaves a trace in it.
  EXPECT_EQ(jpg->thumbnail_path, "thumbnail/256/jpeg");
  EXPECT_EQ(jpg->thumbnail_args, (Strings{"-sample", "256x256>"}));
  auto jpeg = build_process_chain(config, {{"thumbnail", "256"}}, "jpeg");
  ASSERT_TRUE(jpeg.has_value());
  // Equal paths are what makes both spellings one variant; otherwise the same picture would be
  // described twice.
  EXPECT_EQ(jpeg->thumbnail_path, jpg->thumbnail_path);

  auto plain = build_process_chain(config, {}, "png");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->thumbnail_path, "png");

  // Order is part of the variant.
  auto a = build_process_chain(config, {{"blur", "1"}, {"resize", "9"}}, "png");
  // The same two operations the other way round: blurring before or after a resize gives different
  // pictures, so the pairs must not be sorted.
  auto b = build_process_chain(config, {{"resize", "9"}, {"blur", "1"}}, "png");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->thumbnail_path, b->thumbnail_path);

  // A key in another case passes the filter and then fails in the chain.
  auto cased = build_process_chain(config, {{"Resize", "100"}}, "png");
  // Silently dropping the key would answer with an unresized picture; the request is refused
  // instead.
  ASSERT_FALSE(cased.has_value());
  EXPECT_EQ(cased.error().error_code(), "invalid-process-path");
}

TEST(BuildProcessChain, ExtensionIsCheckedFirst) {
  const auto config = config_with_filters(kDefaultFilters);
  for (const char* ext : {"PNG", "gif2", "", "jpg "}) {
    // The value "abc" is invalid too, so the error code shows which check came first. Extensions
    // must match exactly: upper case or a trailing blank is enough to be refused.
    auto r = build_process_chain(config, {{"thumbnail", "abc"}}, ext);
    ASSERT_FALSE(r.has_value()) << ext;
    EXPECT_EQ(r.error().error_code(), "invalid-file-extension") << ext;
    EXPECT_EQ(r.error().status_code(), 400u);
    EXPECT_EQ(r.error().message(), "Process endpoint was called with invalid extension");
  }
}

TEST(BuildProcessChain, ConfiguredFilters) {
  // A filter outside the set never reaches the chain; a configured name the chain does not
  // know fails every request that uses it.
  const auto config = config_with_filters({"resize", "sharpen"});
  // Thumbnail is an operation the chain knows, and 5 is a valid value for it, so only the filter
  // set can have removed it.
  auto dropped = build_process_chain(config, {{"thumbnail", "5"}, {"resize", "5"}}, "webp");
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->thumbnail_path, "resize/5/webp");
  auto unknown = build_process_chain(config, {{"sharpen", "1"}}, "webp");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), "invalid-process-path");
}

TEST(VariantKey, IsThePathText) {
  EXPECT_EQ(variant_key("thumbnail/256/jpeg"), "thumbnail/256/jpeg");
  // The byte \xff is not valid UTF-8 and is replaced by the three bytes of U+FFFD, so the key is
  // valid text even when the path is not.
  EXPECT_EQ(variant_key(std::string("a\xff/png")), "a\xEF\xBF\xBD/png");
}

}  // namespace
}  // namespace vex::processor

namespace vex::processor {
namespace {

// Whole query strings of processed-image requests, as the HTTP layer decodes them.
TEST(QueryToArguments, Table) {
  struct Case {
    const char* query;
    const char* ext;
    const char* path;  // null: refused with `code`
    Strings args;
    // Defaults to null, so accepted rows can leave it out.
    const char* code = nullptr;
  };
  // The "+" rows differ only in decoding: "%2B7" arrives as "+7" and is read as 7, while "+7"
  // arrives as " 7", whose leading blank is refused. "%4C%41NCZOS" decodes to LANCZOS and ends up
  // as the filter Lanczos.
  const std::vector<Case> cases = {
      {"src=a.png&thumbnail=256", "jpg", "thumbnail/256/jpeg", {"-sample", "256x256>"}},
      {"alias=a.png&resize=mitchell.a40000&blur=1.5", "webp", "resize/Mitchell.a40000/blur/1.5/webp",
       {"-filter", "Mitchell", "-resize", "40000@>", "-blur", "0x1.5"}},
      {"src=a.png&crop=16x9&foo=1", "png", "crop/16x9/png", {"-gravity", "center", "-crop", "16:9+0+0"}},
      // A raw "+" is a blank in a query; an escaped one is a sign.
      {"src=a.png&thumbnail=%2B7", "png", "thumbnail/7/png", {"-sample", "7x7>"}},
      {"src=a.png&thumbnail=+7", "png", nullptr, {}, "invalid-process-path"},
      {"src=a.png&resize=%4C%41NCZOS.9", "png", "resize/Lanczos.9/png", {"-filter", "Lanczos", "-resize", "9x9>"}},
      {"src=a.png&THUMBNAIL=9", "png", nullptr, {}, "invalid-process-path"},
      {"src=a.png&thumbnail=9", "tiff", nullptr, {}, "invalid-file-extension"},
      {"src=a.png", "png", "png", {}},
  };
  config::ConfigFile config;
  config.media.filters = {"blur", "crop", "identity", "resize", "thumbnail"};
  for (const auto& c : cases) {
    auto query = http::ProcessQuery::read(http::parse_query_pairs(c.query));
    // Holds for the refused rows too: reading the query succeeds, and the refusal comes from
    // build_process_chain.
    ASSERT_TRUE(query.has_value()) << c.query;
    auto chain = build_process_chain(config, query->operations, c.ext);
    // A null path marks refusal here, unlike the empty string used in ChainCase.
    if (!c.path) {
      ASSERT_FALSE(chain.has_value()) << c.query;
      EXPECT_EQ(chain.error().error_code(), c.code) << c.query;
      continue;
    }
    ASSERT_TRUE(chain.has_value()) << c.query << ": " << chain.error().log_form();
    EXPECT_EQ(chain->thumbnail_path, c.path) << c.query;
    EXPECT_EQ(chain->thumbnail_args, c.args) << c.query;
  }
}

}  // namespace
}  // namespace vex::processor
