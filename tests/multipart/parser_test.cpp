// The streaming multipart parser: real clients' bodies, any chunking, malformed bodies.
#include "multipart/parser.h"

#include <gtest/gtest.h>

#include <set>

#include "sync/runtime.h"
#include "test_body.h"

namespace vex::multipart {
namespace {

using namespace multipart_test;

// Runs request bodies through PartStream on a local task set, collects the result as plain values
// and compares it with the expected parts or error text. In read_all, body_of's chunks go in,
// next_part hands out parts in order, and a part is read to its end before the next is asked for,
// unless the test drops it. Hand-written bodies use the boundary "XyZ"; the fixture bodies take
// theirs from a matching .type file. The last tests call the header and Content-Type readers
// directly.
struct SeenPart {
  std::optional<std::string> name, filename, content_type;
  std::string content;
  friend bool operator==(const SeenPart&, const SeenPart&) = default;
};
// An unset error means next_part reported a plain end. payload is filled in only where next_part
// itself fails, so it says nothing about an error seen while reading content.
struct Seen {
  std::vector<SeenPart> parts;
  std::optional<std::string> error;
  bool payload = false;
};

// Reads every part; `skip` parts are dropped unread.
Seen read_all(http::BodyPtr body, std::string boundary, std::set<std::size_t> skip = {}) {
  rt::LocalSet set;
  // Body, boundary and skip set are passed as parameters rather than captured: parameters are
  // moved into the coroutine's frame, while captures would stay in the lambda object.
  return set.block_on([](http::BodyPtr body, std::string boundary, std::set<std::size_t> skip)
                          -> boost::asio::awaitable<Seen> {
    Seen seen;
    PartStream parts(std::move(body), std::move(boundary));
    for (std::size_t i = 0;; ++i) {
      auto item = co_await parts.next_part();
      if (!item) break;
      if (!item->has_value()) {
        seen.error = item->error().message();
        seen.payload = item->error().is_payload();
        break;
      }
      PartPtr part = std::move(*item).value();
      // The index counts parts as they arrive, dropped ones included, so {0} always means the
      // first part of the body. Dropped parts leave no entry in seen.parts.
      if (skip.count(i)) {
        part.reset();
        continue;
      }
      SeenPart p{part->headers().name, part->headers().filename, std::nullopt, {}};
      if (part->headers().content_type) p.content_type = part->headers().content_type->to_string();
      while (auto chunk = co_await part->next()) {
        // The break leaves only the content loop. The part is still recorded with what it held so
        // far, and next_part is asked once more; a failed body must therefore be reported there
        // again for payload to become true.
        if (!chunk->has_value()) {
          seen.error = chunk->error().message();
          break;
        }
        p.content += chunk->value().view();
      }
      seen.parts.push_back(std::move(p));
    }
    co_return seen;
  }(std::move(body), std::move(boundary), std::move(skip)));
}

std::string boundary_of(const std::string& fixture_name) {
  auto b = boundary_from_content_type(fixture(fixture_name + ".type"));
  EXPECT_TRUE(b.has_value());
  return b.value();
}

TEST(MultipartParserTest, RealClientsBodiesParseTheSameInAnyChunking) {
  const std::string png = fixture("small.png"), jpg = fixture("small.jpg");
  struct Case {
    std::string name;
    std::vector<SeenPart> want;
  };
  // Filenames are expected as the client meant them: escaped quotes are undone, directories such
  // as a/b/ are kept, and the accented letter is its two UTF-8 bytes. A plain field like note has
  // neither filename nor content type, which differs from having empty ones.
  const std::vector<Case> cases = {
      {"curl-one", {{"images[]", "small.png", "image/png", png}}},
      {"curl-two",
       {{"images[]", "a/b/say \"hi\".png", "image/png", png},
        {"images[]", "small.jpg", "image/jpeg", jpg},
        {"note", std::nullopt, std::nullopt, "hello"}}},
      {"python-two",
       {{"note", std::nullopt, std::nullopt, "hello"},
        {"images[]", "ros\xc3\xa9 \"q\".png", "image/png", png},
        {"images[]", "b.jpg", "image/jpeg", jpg}}},
  };
  for (const auto& c : cases) {
    // Small sizes cut inside boundaries and header lines, so state must carry over from one chunk
    // to the next; the largest is body_of's default.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 13u, 40u, 64u, 1000u, 1u << 16}) {
      Seen seen = read_all(body_of(fixture(c.name + ".body"), chunk), boundary_of(c.name));
      // The message, and with it *seen.error, is evaluated only when the expectation fails, so an
      // unset error is never dereferenced.
      EXPECT_FALSE(seen.error) << c.name << " chunk " << chunk << ": " << *seen.error;
      EXPECT_EQ(seen.parts, c.want) << c.name << " chunk " << chunk;
    }
  }
}

TEST(MultipartParserTest, ContentThatAlmostHoldsTheBoundaryStaysContent) {
  // Prefixes of the delimiter, at every chunk edge, but never the delimiter itself.
  const std::string tricky = "a\r\n--XyQ\r\n--Xy\r\r\n-\r\n--X\r";
  // The tricky content ends in \r and the delimiter's own \r\n follows, so the parser meets
  // \r\r\n--XyZ and must give back just the first \r as content. The preamble and epilogue must
  // show up in no part.
  std::string body = "preamble\r\n" + make_body({{text_headers("t"), tricky}, {text_headers("e"), ""}}) + "epilogue";
  for (std::size_t chunk = 1; chunk < body.size(); ++chunk) {
    Seen seen = read_all(body_of(body, chunk), "XyZ");
    ASSERT_FALSE(seen.error) << chunk;
    ASSERT_EQ(seen.parts.size(), 2u) << chunk;
    EXPECT_EQ(seen.parts[0].content, tricky) << chunk;
    EXPECT_EQ(seen.parts[1].content, "") << chunk;
  }
}

TEST(MultipartParserTest, DroppedPartsAreSkipped) {
  // At 100 bytes a chunk the 5000 bytes of the first part span about fifty chunks, so dropping it
  // means skipping across many reads, not just discarding a buffer.
  std::string body = make_body({{text_headers("a"), std::string(5000, 'x')}, {text_headers("b"), "keep"}});
  Seen seen = read_all(body_of(body, 100), "XyZ", {0});
  ASSERT_EQ(seen.parts.size(), 1u);
  EXPECT_EQ(seen.parts[0].content, "keep");
}

// The closing boundary's line end and any epilogue are read too, so a well-formed body ends
// with the parts and nothing is left for the connection to drain.
TEST(MultipartParserTest, BodyIsReadToItsEndPastTheClosingBoundary) {
  const std::string parts = make_body({{file_headers("images[]", "a.png"), "abc"}});
  // The 70000-byte tail is longer than the largest chunk of 65536, so even then the epilogue takes
  // more than one read.
  for (const std::string& tail : {std::string(), std::string("an epilogue\r\n"), std::string(70000, 'e')}) {
    for (std::size_t chunk : {1u, 7u, 1u << 16}) {
      // One-byte chunks would need 70000 reads for the long tail alone.
      if (chunk == 1 && tail.size() > 100) continue;
      bool ended = false;
      Seen seen = read_all(body_of(parts + tail, chunk, false, &ended), "XyZ");
      ASSERT_FALSE(seen.error) << *seen.error;
      ASSERT_EQ(seen.parts.size(), 1u);
      EXPECT_EQ(seen.parts[0].content, "abc");
      EXPECT_TRUE(ended) << "tail " << tail.size() << ", chunk " << chunk;
    }
  }
}

TEST(MultipartParserTest, MalformedBodiesFail) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first two bodies stop at different places, after a complete line and in the middle of
  // content, yet give the same error. The 9000 header bytes contain no line end, so the size limit
  // has to act before a header line is complete.
  const std::vector<Case> cases = {
      {make_body({{text_headers("a"), "x"}}, /*close=*/false), "incomplete multipart body"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", "incomplete multipart body"},
      {"", "incomplete multipart body"},
      {"--XyZ\r\n" + std::string(9000, 'h') + "\r\n\r\n", "part headers too large"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", "malformed part header line"},
      {"--XyZ-x\r\n", "malformed boundary line"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--", "unterminated quoted string in part header"},
  };
  for (const auto& c : cases) {
    Seen seen = read_all(body_of(c.body, 3), "XyZ");
    ASSERT_TRUE(seen.error) << c.body.substr(0, 40);
    EXPECT_EQ(*seen.error, c.error) << c.body.substr(0, 40);
    // The bytes are at fault here, not the reading of them, so the error must not count as a
    // payload error.
    EXPECT_FALSE(seen.payload);
  }
}

TEST(MultipartParserTest, PartWithoutHeaders) {
  for (std::size_t chunk : {1u, 4u, 100u}) {
    // In the second part the blank line ends the headers at once and the next \r\n already belongs
    // to the delimiter, so the content is empty. The closing boundary also has no line end after
    // it and is still accepted.
    Seen seen = read_all(body_of("--XyZ\r\n\r\nabc\r\n--XyZ\r\n\r\n\r\n--XyZ--", chunk), "XyZ");
    ASSERT_FALSE(seen.error) << *seen.error;
    ASSERT_EQ(seen.parts.size(), 2u);
    EXPECT_FALSE(seen.parts[0].name);
    EXPECT_EQ(seen.parts[0].content, "abc");
    EXPECT_EQ(seen.parts[1].content, "");
  }
}

TEST(MultipartParserTest, BodyFailureIsAPayloadError) {
  std::string body = make_body({{text_headers("a"), "x"}}, false);
  // The same unclosed body reads as "incomplete multipart body" when it merely ends; here the
  // source's own failure must win and keep its message.
  Seen seen = read_all(body_of(body, 5, /*fail_at_end=*/true), "XyZ");
  ASSERT_TRUE(seen.error);
  EXPECT_TRUE(seen.payload);
  EXPECT_EQ(*seen.error, "connection reset");
}

TEST(MultipartParserTest, BoundaryFromContentType) {
  EXPECT_EQ(boundary_from_content_type("multipart/form-data; boundary=abc").value(), "abc");
  // The media type matches in any case, other parameters may come first, and a quoted value may
  // hold blanks and semicolons.
  EXPECT_EQ(boundary_from_content_type("Multipart/Form-Data; charset=x; boundary=\"a b;c\"").value(), "a b;c");
  EXPECT_FALSE(boundary_from_content_type("application/json").has_value());
  EXPECT_FALSE(boundary_from_content_type("multipart/form-data").has_value());
  EXPECT_FALSE(boundary_from_content_type("multipart/form-data; boundary=").has_value());
  // The longest boundary accepted is 70 characters; 71 are refused.
  EXPECT_FALSE(boundary_from_content_type("multipart/form-data; boundary=" + std::string(71, 'b')).has_value());
  EXPECT_TRUE(boundary_from_content_type("multipart/form-data; boundary=" + std::string(70, 'b')).has_value());
}

TEST(MultipartParserTest, PartHeaderParameters) {
  // Header and parameter names match in any case. In the name, \" becomes a plain quote, while the
  // backslashes in c:\dir\x.png stay.
  auto h = parse_part_headers(
      "content-disposition: form-data; NAME=\"a\\\"b\"; filename=\"c:\\dir\\x.png\"\r\n"
      "Content-Type: image/png");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->name, "a\"b");
  EXPECT_EQ(h->filename, "c:\\dir\\x.png");  // a backslash escapes only quotes and itself
  EXPECT_EQ(h->content_type->to_string(), "image/png");
  // A name needs no quotes, and filename* is percent-decoded: %C3%A9 becomes the two bytes of one
  // UTF-8 letter.
  auto ext = parse_part_headers("Content-Disposition: form-data; name=f; filename*=UTF-8''caf%C3%A9.png");
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(ext->name, "f");
  EXPECT_EQ(ext->filename, "caf\xc3\xa9.png");
  auto none = parse_part_headers("");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->name);
}

}  // namespace
}  // namespace vex::multipart
