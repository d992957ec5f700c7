// The configuration's value types: retention periods, target filters, socket addresses,
// URLs and pre-processing steps, parsed and written back.
#include <gtest/gtest.h>

#include "config/preprocess_steps.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/url.h"

namespace vex::config {
namespace {

using Kind = RetentionError::Kind;

TEST(Retention, ParsesCountAndUnitAndWritesTheShortForm) {
  struct Case {
    const char* text;
    uint32_t value;
    RetentionUnits units;
    const char* written;
  };
  // Units match in any case and in long or short form, but are written back as one lowercase
  // letter. Leading zeros are dropped, so "007d" becomes "7d", and 4294967295 is the largest count
  // that fits in 32 bits.
  const Case cases[] = {
      {"7d", 7, RetentionUnits::Day, "7d"},        {"7D", 7, RetentionUnits::Day, "7d"},
      {"7Day", 7, RetentionUnits::Day, "7d"},      {"007d", 7, RetentionUnits::Day, "7d"},
      {"30minute", 30, RetentionUnits::Minute, "30m"}, {"1YEAR", 1, RetentionUnits::Year, "1y"},
      {"0h", 0, RetentionUnits::Hour, "0h"},
      {"4294967295m", 4294967295u, RetentionUnits::Minute, "4294967295m"},
  };
  for (const Case& c : cases) {
    auto r = RetentionValue::from_str(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->value, c.value) << c.text;
    EXPECT_EQ(r->units, c.units) << c.text;
    EXPECT_EQ(r->to_string(), c.written) << c.text;
  }
}

TEST(Retention, RefusesWithTheFirstFailingStep) {
  // The checks run in order: leading digits, their range, presence of units, then the units
  // themselves. A sign or space before the digits means no number was found. 4294967296 is one
  // past the 32-bit limit, so it fails before its valid unit matters. In "1.5d" the digits end at
  // 1, which leaves ".5d" as an unknown unit.
  const std::pair<const char*, Kind> cases[] = {
      {"", Kind::NoValue},           {"d", Kind::NoValue},           {"+7d", Kind::NoValue},
      {"-7d", Kind::NoValue},        {" 7d", Kind::NoValue},         {"4294967296d", Kind::InvalidValue},
      {"7", Kind::NoUnits},          {"7 d", Kind::InvalidUnits},    {"7d ", Kind::InvalidUnits},
      {"7days", Kind::InvalidUnits}, {"7w", Kind::InvalidUnits},     {"1.5d", Kind::InvalidUnits},
  };
  for (const auto& [text, kind] : cases) {
    auto r = RetentionValue::from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), kind) << text;
  }
  EXPECT_EQ(RetentionError(Kind::NoValue).message(), "No number in retention value");
  EXPECT_EQ(RetentionError(Kind::InvalidValue).message(), "Provided value is invalid");
  EXPECT_EQ(RetentionError(Kind::NoUnits).message(), "No units in retention value");
  EXPECT_EQ(RetentionError(Kind::InvalidUnits).message(), "Provided units are invalid");
}

TEST(Retention, DurationInSeconds) {
  EXPECT_EQ(RetentionValue::from_str("0d")->to_duration(), 0);
  EXPECT_EQ(RetentionValue::from_str("2m")->to_duration(), 120);
  EXPECT_EQ(RetentionValue::from_str("3h")->to_duration(), 3 * 3600);
  EXPECT_EQ(RetentionValue::from_str("7d")->to_duration(), 7 * 86400);
  // A year counts as 365 days, with no allowance for leap years.
  EXPECT_EQ(RetentionValue::from_str("1y")->to_duration(), 365 * 86400);
  // The LL suffix makes the expected product 64-bit. The result is about 1.35e17 seconds, so the
  // duration type must be wider than 32 bits.
  EXPECT_EQ(RetentionValue::from_str("4294967295y")->to_duration(), 4294967295LL * 365 * 86400);
}

TEST(Targets, WritesBackInTheirOwnForm) {
  // A bare level sets the default and the last one wins, so "info,warn" gives "warn". Levels may
  // be numbers, as "3" for info, and a bare target such as "vexilo" gets trace. A default of off
  // is left out of the written form.
  const std::pair<const char*, const char*> cases[] = {
      {"info", "info"},
      {"INFO", "info"},
      {"3", "info"},
      {"warn,vexilo=debug", "warn,vexilo=debug"},
      {"vexilo", "vexilo=trace"},
      {"off,vexilo=info", "vexilo=info"},
      {"info,warn", "warn"},
      {"", "error"},
      {"info,not=debug", "debug,not=debug"},
      {"vexilo=trace", "vexilo=trace"},
      // Shorter targets after longer ones, equal lengths in descending byte order.
      {"a=info,abc=warn,abd=debug", "abd=debug,abc=warn,a=info"},
      // A field list is dropped in the written form and never sets the default.
      {"warn,vexilo[{alias}]=debug", "warn,vexilo=debug"},
      // Nothing is trimmed: the space belongs to the target.
      {"info, vexilo=debug", "info, vexilo=debug"},
  };
  for (const auto& [text, written] : cases) {
    auto t = Targets::from_str(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(t->to_string(), written) << text;
    // The written form may differ from the input but must be stable: parsing it again and writing
    // it must give the same text.
    auto again = Targets::from_str(t->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_string(), written) << text;
  }
}

TEST(Targets, FilterPicksTheMostSpecificDirective) {
  auto t = Targets::from_str("warn,vexilo=info,vexilo::queue=trace,vexilo::repo=off");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->enabled("other", Level::Warn));
  EXPECT_FALSE(t->enabled("other", Level::Info));
  EXPECT_TRUE(t->enabled("vexilo::http", Level::Info));
  EXPECT_FALSE(t->enabled("vexilo::http", Level::Debug));
  // The longest matching target decides: vexilo::queue at trace overrides vexilo at info. A target
  // that matches none, such as "other", falls back to the default warn.
  EXPECT_TRUE(t->enabled("vexilo::queue::cleanup", Level::Trace));
  // off disables even Error for this target, although both vexilo and the default would let it
  // through.
  EXPECT_FALSE(t->enabled("vexilo::repo", Level::Error));
  // A leading space makes a target, with every level enabled for it.
  auto spaced = Targets::from_str(" info");
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->enabled(" info", Level::Trace));
  // The text holds no bare level, so there is no default to enable other targets.
  EXPECT_FALSE(spaced->enabled("vexilo", Level::Error));
}

TEST(Targets, RefusesMalformedDirectivesWithTheirMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"a=b=c", "invalid filter directive: too many '=' in filter directive, expected 0 or 1"},
      {"a[{x}][{y}]=info", "invalid filter directive: too many '[{' in filter directive, expected 0 or 1"},
      {"a[{x]=info", "invalid filter directive: expected fields list to end with '}]'"},
      {"vexilo=loud",
       "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
       "\"debug\", \"trace\", or a number 0-5"},
  };
  for (const auto& [text, message] : cases) {
    auto t = Targets::from_str(text);
    ASSERT_FALSE(t) << text;
    // The whole message is compared, prefix included, so rewording an error means updating this
    // table.
    EXPECT_EQ(t.error().message(), message);
  }
}

TEST(SocketAddress, LiteralAddressesOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::]:8080", "[::]:8080"},
      {"[0:0:0:0:0:0:0:1]:65535", "[::1]:65535"},
  };
  // Addresses are written in canonical form, so the eight-group IPv6 address comes back as ::1.
  // Port 0 and port 65535 are the accepted ends of the range.
  for (const auto& [text, written] : good) {
    auto a = SocketAddress::parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(a->to_string(), written);
  }
  // The refused texts cover a host name, IPv6 without brackets, a missing colon, a missing or
  // empty port, a port above 65535, an address with three parts, a signed port and empty input.
  for (const char* bad : {"localhost:8080", "::1:8080", "[::1]8080", "1.2.3.4", "1.2.3.4:65536",
                          "1.2.3.4:", "1.2.3:80", "1.2.3.4:+80", ""})
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
}

TEST(Url, AbsoluteUrlsInTheirSerialisedForm) {
  const std::pair<const char*, const char*> good[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTPS://Example.COM:443/a?b=c#d", "https://example.com/a?b=c#d"},
      {"http://localhost:9000", "http://localhost:9000/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"postgres://user:pass@db:5432/vexilo", "postgres://user:pass@db:5432/vexilo"},
      {"http://h/a b", "http://h/a%20b"},
      {"file:///var/lib/x", "file:///var/lib/x"},
  };
  // Scheme and host are lower-cased, the default port 443 of https is dropped, an empty http path
  // becomes "/", and a space in the path is percent-encoded.
  for (const auto& [text, written] : good) {
    auto u = Url::parse(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_EQ(u->str(), written);
  }
  for (const char* bad : {"/relative/path", "example.com", "http://", "http://h:99999/", "1http://h"})
    EXPECT_FALSE(Url::parse(bad)) << bad;
  EXPECT_EQ(Url::parse("postgres://user:hunter2@db/vexilo")->without_password(), "postgres://user@db/vexilo");
  // A password can also arrive as a query parameter. It is removed together with its separator,
  // and the other parameters stay.
  EXPECT_EQ(Url::parse("postgres://db/vexilo?sslmode=require&password=hunter2")->without_password(),
            "postgres://db/vexilo?sslmode=require");
}

TEST(PreprocessSteps, ReadsUrlencodedPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece between the two ampersands is skipped, and a name without "=" gets an empty
  // value. The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(PreprocessSteps::parse("a=1&&b").inner, (Pairs{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(PreprocessSteps::parse("").inner, Pairs{});
  // Repeated names are all kept in their given order, which is why the pairs are in a vector and
  // not a map.
  EXPECT_EQ(PreprocessSteps::parse("thumbnail=256&thumbnail=128").inner,
            (Pairs{{"thumbnail", "256"}, {"thumbnail", "128"}}));
  // A plus sign decodes to a space and %26 to an ampersand. The malformed escape %zz stays as
  // written, while %FF decodes to a byte that is not UTF-8 and becomes the replacement character
  // U+FFFD.
  EXPECT_EQ(PreprocessSteps::parse("a+b=c%26d%3D&x=%zz&bad=%FF").inner,
            (Pairs{{"a b", "c&d="}, {"x", "%zz"}, {"bad", "\xEF\xBF\xBD"}}));
  const PreprocessSteps steps{{{"a b", "c&d=é"}, {"blur", "2.5"}}};
  // Writing reverses the decoding: the separators inside a value are escaped so that they cannot
  // split the pair, and é becomes the two escapes of its UTF-8 bytes. The next line checks that
  // parsing restores the same steps.
  EXPECT_EQ(steps.to_string(), "a+b=c%26d%3D%C3%A9&blur=2.5");
  EXPECT_EQ(PreprocessSteps::parse(steps.to_string()), steps);
}

}  // namespace
}  // namespace vex::config
