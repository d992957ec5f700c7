// Query records: the field rules, the untagged selection and the refusal texts.
#include <gtest/gtest.h>

#include "http/query.h"

namespace vex::http {
namespace {

// Runs a query text through the pair parser and then T's reader, giving the refusal message, or
// the word accepted when the read succeeds. Both outcomes become one string, so a test can fix the
// exact text with EXPECT_EQ, or use EXPECT_NE against accepted to require a refusal without fixing
// its wording.
template <class T>
std::string refusal(std::string_view q) {
  auto r = T::read(parse_query_pairs(q));
  return r ? std::string("accepted") : r.error().message;
}

TEST(QueryPairs, DecodesEscapesAndBlanks) {
  auto p = parse_query_pairs("a=x+y&b=%2Fz%41&&c&d=");
  // Five segments give four pairs, because the empty one between the two ampersands is dropped.
  // The size is asserted, not just expected, since the lines below index up to p[3].
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"a", "x y"}));
  // %2F becomes a slash and %41 a capital A, while the plain z between them stays.
  EXPECT_EQ(p[1].second, "/zA");
  EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(p[3].second, "");
  // Bytes that are no UTF-8 read as U+FFFD; valid multi-byte text is kept.
  auto bad = parse_query_pairs("alias=a%FFb.png&n%C3%BC=%C3%BC");
  ASSERT_EQ(bad.size(), 2u);
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the b of b.png would be read as part of \xBD.
  EXPECT_EQ(bad[0].second, "a\xEF\xBF\xBD" "b.png");
  // Names are decoded by the same rules as values.
  EXPECT_EQ(bad[1], (std::pair<std::string, std::string>{"n\xC3\xBC", "\xC3\xBC"}));
}

TEST(UrlQuery, FieldRules) {
  // The unknown field `other` is ignored, not refused.
  auto ok = UrlQuery::read(parse_query_pairs("url=x&other=1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->url, "x");
  EXPECT_FALSE(ok->backgrounded);
  EXPECT_TRUE(UrlQuery::read(parse_query_pairs("backgrounded=true&url=y"))->backgrounded);
  EXPECT_EQ(refusal<UrlQuery>("url=x&backgrounded=yes"), "provided string was not `true` or `false`");
  EXPECT_EQ(refusal<UrlQuery>("backgrounded=true"), "missing field `url`");
  // A repeated field is an error; neither the first nor the last value wins.
  EXPECT_EQ(refusal<UrlQuery>("url=a&url=b"), "duplicate field `url`");
}

TEST(PageQuery, OptionalFieldsAndNumberTexts) {
  auto empty = PageQuery::read(parse_query_pairs(""));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->slug || empty->timestamp || empty->limit);
  auto full = PageQuery::read(parse_query_pairs("slug=s&limit=%2B20&timestamp=2024-01-02T03:04:05Z"));
  ASSERT_TRUE(full);
  // %2B decodes to a plus sign, so the number reader sees +20 and accepts the sign. A bare + in
  // the query would have become a blank instead.
  EXPECT_EQ(*full->limit, 20u);
  EXPECT_EQ(*full->slug, "s");
  EXPECT_TRUE(full->timestamp.has_value());
  EXPECT_EQ(refusal<PageQuery>("limit=-1"), "invalid digit found in string");
  // A field that is present but empty is not an absent one: here the read fails, while the empty
  // query above leaves limit unset.
  EXPECT_EQ(refusal<PageQuery>("limit="), "cannot parse integer from empty string");
  // This is 2^64, one more than an unsigned 64-bit integer can hold, so it is the smallest value
  // that must overflow.
  EXPECT_EQ(refusal<PageQuery>("limit=18446744073709551616"), "number too large to fit in target type");
  EXPECT_NE(refusal<PageQuery>("timestamp=yesterday"), "accepted");
}

TEST(ClaimQuery, ReadsAnUploadId) {
  auto ok = ClaimQuery::read(parse_query_pairs("upload_id=67e55044-10b1-426f-9247-bb680e5fe0c8"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->upload_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(refusal<ClaimQuery>(""), "missing field `upload_id`");
  EXPECT_NE(refusal<ClaimQuery>("upload_id=nope"), "accepted");
}

TEST(AliasQuery, UntaggedSelection) {
  auto alias = AliasQuery::read(parse_query_pairs("alias=abc"));
  ASSERT_TRUE(alias);
  // The held alternative is asserted first, because std::get throws on the wrong one.
  ASSERT_TRUE(std::holds_alternative<AliasQuery::Alias>(alias->value));
  EXPECT_EQ(std::get<AliasQuery::Alias>(alias->value).alias.to_string(), "abc");
  EXPECT_TRUE(std::holds_alternative<AliasQuery::Alias>(
      AliasQuery::read(parse_query_pairs("alias="))->value));
  // Proxy is tried first; a text that is no absolute URL falls through to Alias.
  auto proxy = AliasQuery::read(parse_query_pairs("alias=y.png&proxy=http://h/x.png"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(std::get<AliasQuery::Proxy>(proxy->value).proxy, "http://h/x.png");
  EXPECT_TRUE(std::holds_alternative<AliasQuery::Alias>(
      AliasQuery::read(parse_query_pairs("proxy=x&alias=y.png"))->value));
  const std::string none = "data did not match any variant of untagged enum AliasQuery";
  EXPECT_EQ(refusal<AliasQuery>("proxy=x"), none);
  // The duplicate makes the Alias variant fail, but the selection reports its one general message
  // and not the duplicate field text that UrlQuery gives.
  EXPECT_EQ(refusal<AliasQuery>("alias=a&alias=b"), none);
  // A scheme without a host is no usable URL, and there is no alias to fall back on.
  EXPECT_EQ(refusal<AliasQuery>("proxy=http://"), none);
}

TEST(AliasQuery, ProxyFollowsTheUrlStandard) {
  struct Case {
    std::string query;
    // True when the text must be held as Proxy, false when it must fall through to Alias.
    bool proxy;
  };
  const std::vector<Case> cases = {
      {"proxy=https://example.com/a+b.png", true},       // a blank in the path
      {"proxy=https://example.com/%C3%BC.png", true},    // non-ASCII text
      {"proxy=https://example.com/a%7Cb%7Bc%7D.png", true},
      {"proxy=https://h/a%25zz.png", true},              // a stray percent sign
      {"proxy=http:h/x.png", true},                      // slashes are optional
      {"proxy=http://h:99999/x.png", false},             // port out of range
      {"proxy=http://exa+mple.com/x.png", false},        // a blank in the host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The added alias gives a refused proxy somewhere to fall, so the read succeeds in each case
    // and the held alternative alone shows how the URL was judged.
    auto q = AliasQuery::read(parse_query_pairs(c.query + "&alias=y.png"));
    ASSERT_TRUE(q);
    EXPECT_EQ(std::holds_alternative<AliasQuery::Proxy>(q->value), c.proxy);
  }
}

TEST(ProcessQuery, SourceAndOperationsInOrder) {
  auto q = ProcessQuery::read(parse_query_pairs("src=a.png&thumbnail=128"));
  ASSERT_TRUE(q);
  ASSERT_TRUE(std::holds_alternative<ProcessSource::Source>(q->source.value));
  EXPECT_EQ(std::get<ProcessSource::Source>(q->source.value).src.to_string(), "a.png");
  // The src pair counts as an operation too: the list keeps the source field beside thumbnail, in
  // query order.
  ASSERT_EQ(q->operations.size(), 2u);
  EXPECT_EQ(q->operations[0].first, "src");
  EXPECT_EQ(q->operations[1], (std::pair<std::string, std::string>{"thumbnail", "128"}));
  // Source wins over alias although alias comes first in the query, so the order of the variants
  // decides, not the order of the fields.
  EXPECT_TRUE(std::holds_alternative<ProcessSource::Source>(
      ProcessSource::read(parse_query_pairs("alias=b&src=a"))->value));
  EXPECT_TRUE(std::holds_alternative<ProcessSource::Proxy>(
      ProcessSource::read(parse_query_pairs("proxy=https://h/p"))->value));
  // The message names ProcessSource because the source selection is what fails; an operation alone
  // is not enough.
  EXPECT_EQ(refusal<ProcessQuery>("thumbnail=1"),
            "data did not match any variant of untagged enum ProcessSource");
}

}  // namespace
}  // namespace vex::http
