// Aliases, delete tokens, ids and upload results: parsing at every edge, byte forms, JSON,
// constant-time comparison and redacted log forms.
#include <gtest/gtest.h>

#include "core/alias.h"
#include "core/text_form.h"

namespace vex {
namespace {

using json_read::Json;

const char* kUuid = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Alias, FromExisting) {
  struct Case {
    std::string text;
    bool uuid;
    std::string id;
    std::optional<std::string> ext;
  };
  const Case cases[] = {
      {"photo.tar.gz", false, "photo", ".tar.gz"},
      {"abc.png", false, "abc", ".png"},
      {"abc", false, "abc", std::nullopt},
      {".png", false, "", ".png"},
      {"", false, "", std::nullopt},
      {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11.png", true, kUuid, ".png"},
      {"a0eebc999c0b4ef8bb6d6bb9bd380a11.webm", true, kUuid, ".webm"},
      {"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", true, kUuid, std::nullopt},
      {"urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11.gif", true, kUuid, ".gif"},
      {"a0eebc999c0b4ef8bb6d6bb9bd380a1.png", false, "a0eebc999c0b4ef8bb6d6bb9bd380a1", ".png"},
      {"a0eebc999c0b4ef8bb6d6bb9bd380a111.png", false, "a0eebc999c0b4ef8bb6d6bb9bd380a111", ".png"},
  };
  for (const Case& c : cases) {
    Alias a = Alias::from_existing(c.text);
    EXPECT_EQ(a.id().is_uuid(), c.uuid) << c.text;
    EXPECT_EQ(a.id().to_string(), c.id) << c.text;
    EXPECT_EQ(a.extension(), c.ext) << c.text;
    EXPECT_EQ(a.to_string(), c.id + c.ext.value_or(""));
    EXPECT_EQ(Alias::from_json(a.to_json()).value(), a);
  }
  EXPECT_EQ(Alias::from_existing("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11.png").log_form(),
            std::string("Alias { id: Uuid(") + kUuid + "), extension: Some(\".png\") }");
  EXPECT_EQ(Alias::from_existing("abc").log_form(), "Alias { id: Name(\"abc\"), extension: None }");
  EXPECT_EQ(Alias::from_json(Json(5)).error().message(), "invalid type: integer `5`, expected a string");
}

TEST(Alias, GenerateAndByteForm) {
  Alias a = Alias::generate(".png");
  ASSERT_TRUE(a.id().is_uuid());
  EXPECT_EQ(a.id().uuid()->version(), 4u);
  EXPECT_EQ(a.extension(), ".png");
  EXPECT_NE(Alias::generate(".png"), a);
  auto b = a.to_bytes();
  ASSERT_EQ(b.size(), 20u);
  EXPECT_TRUE(std::equal(b.begin(), b.begin() + 16, a.id().uuid()->bytes().begin()));

  // Raw UUID bytes that are no UTF-8 read back as the UUID.
  Uuid u(Uuid::Bytes{0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  Alias with_uuid(UuidOrName(u), ".jpeg");
  EXPECT_EQ(Alias::from_slice(with_uuid.to_bytes()), with_uuid);
  Alias bare(UuidOrName(u), std::nullopt);
  EXPECT_EQ(Alias::from_slice(bare.to_bytes()), bare);
  // Bytes that happen to be UTF-8 without a control character are read as text: a name
  // stored today keeps reading as that name.
  Uuid ascii(Uuid::Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'});
  Alias text_like(UuidOrName(ascii), ".png");
  EXPECT_EQ(Alias::from_slice(text_like.to_bytes()).value().to_string(), "abcdefghijklmnop.png");
  // A broken extension after UUID bytes is decoded with replacement characters.
  std::vector<std::uint8_t> raw = bare.to_bytes();
  raw.push_back('.');
  raw.push_back(0xff);
  EXPECT_EQ(Alias::from_slice(raw).value().extension(), ".\xEF\xBF\xBD");
  // Fewer than 16 non-UTF-8 bytes are no alias.
  EXPECT_FALSE(Alias::from_slice(std::vector<std::uint8_t>(10, 0xff)));
  // Names round-trip through bytes.
  Alias named = Alias::from_existing("photo.tar.gz");
  EXPECT_EQ(Alias::from_slice(named.to_bytes()), named);
}

// Stored byte forms, exactly as written, and what they read back as.
TEST(Alias, StoredBytesReadBackAsTheyWereWritten) {
  // A UUID whose raw bytes are valid UTF-8: "Sw,\x19$\t@\u0384|P6\x13@YO".
  const std::vector<std::uint8_t> soak = {0x53, 0x77, 0x2c, 0x19, 0x24, 0x09, 0x40, 0xce,
                                          0x84, 0x7c, 0x50, 0x36, 0x13, 0x40, 0x59, 0x4f};
  auto with = [](std::vector<std::uint8_t> b, std::string_view tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    std::vector<std::uint8_t> stored;
    std::string text;
    bool uuid;
  };
  const Case cases[] = {
      {with(soak, ".png"), "53772c19-2409-40ce-847c-50361340594f.png", true},
      {soak, "53772c19-2409-40ce-847c-50361340594f", true},
      // DEL and a C1 control make UUID bytes too.
      {with({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x7f, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'}, ".gif"),
       "61626364-6566-677f-696a-6b6c6d6e6f70.gif", true},
      {with({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xc2, 0x85, 'j', 'k', 'l', 'm', 'n', 'o', 'p'}, ""),
       "61626364-6566-67c2-856a-6b6c6d6e6f70", true},
      // Names, however long, and text that looks like a UUID's text form.
      {with({}, "photo.tar.gz"), "photo.tar.gz", false},
      {with({}, "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe-\xd0\xbe\xd1\x82\xd0\xbf\xd1\x83\xd1\x81\xd0\xba.webp"),
       "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe-\xd0\xbe\xd1\x82\xd0\xbf\xd1\x83\xd1\x81\xd0\xba.webp", false},
      {with({}, kUuid), kUuid, true},
      // A control character where no UUID has one leaves a name: in a text shorter than a
      // UUID, after its 16th byte, or in 16 bytes that end inside a character.
      {with({}, "a\tb.png"), "a\tb.png", false},
      {with({}, "holiday-photo-01\t.png"), "holiday-photo-01\t.png", false},
      {with({}, "holiday\tphoto-0\xd1\x84.png"), "holiday\tphoto-0\xd1\x84.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = Alias::from_slice(c.stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_string(), c.text);
    EXPECT_EQ(read->id().is_uuid(), c.uuid);
    // Written again, the alias has the bytes it was read from.
    EXPECT_EQ(read->to_bytes(), c.uuid && c.text != kUuid ? c.stored : Alias::from_existing(c.text).to_bytes());
  }
  // The soak's alias as a client sends it has exactly those bytes.
  EXPECT_EQ(Alias::from_existing("53772c19-2409-40ce-847c-50361340594f.png").to_bytes(), with(soak, ".png"));
  auto token = DeleteToken::from_slice(soak);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->to_string(), "53772c19-2409-40ce-847c-50361340594f");
  EXPECT_EQ(DeleteToken::from_existing("53772c19-2409-40ce-847c-50361340594f").to_bytes(), soak);
  EXPECT_EQ(DeleteToken::from_slice(bytes("a\tb")).value().to_string(), "a\tb");
}

// Every alias and token the service makes reads back from its bytes as the UUID it is.
TEST(Alias, GeneratedIdsAlwaysReadBackAsUuids) {
  for (int i = 0; i < 200000; ++i) {
    Alias a = Alias::generate(".png");
    auto read = Alias::from_slice(a.to_bytes());
    ASSERT_TRUE(read && *read == a) << a.to_string();
    DeleteToken t = DeleteToken::generate();
    auto back = DeleteToken::from_slice(t.to_bytes());
    ASSERT_TRUE(back && back->id() == t.id()) << t.to_string();
  }
}

TEST(DeleteToken, ParsingBytesAndComparison) {
  DeleteToken t = DeleteToken::generate();
  ASSERT_TRUE(t.id().is_uuid());
  EXPECT_EQ(DeleteToken::from_existing(t.to_string()), t);
  EXPECT_EQ(DeleteToken::from_existing(std::string("URN:uuid:") + kUuid).to_string(), std::string("URN:uuid:") + kUuid);
  EXPECT_TRUE(DeleteToken::from_existing(std::string("urn:uuid:") + kUuid).id().is_uuid());
  EXPECT_FALSE(DeleteToken::from_text("my secret").id().is_uuid());

  // Byte form: 16 raw bytes for a UUID, the text otherwise.
  Uuid u(Uuid::Bytes{0xff, 0xfe, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  DeleteToken raw{UuidOrName(u)};
  EXPECT_EQ(raw.to_bytes().size(), 16u);
  EXPECT_EQ(DeleteToken::from_slice(raw.to_bytes()), raw);
  EXPECT_EQ(DeleteToken::from_slice(bytes("free text")).value().to_string(), "free text");
  EXPECT_FALSE(DeleteToken::from_slice(std::vector<std::uint8_t>(17, 0xff)));
  EXPECT_FALSE(DeleteToken::from_slice(std::vector<std::uint8_t>(15, 0xff)));

  // ct_eq compares byte forms: lengths first, then every byte.
  EXPECT_TRUE(DeleteToken::ct_eq(raw, raw));
  EXPECT_FALSE(DeleteToken::ct_eq(DeleteToken::from_text("abc"), DeleteToken::from_text("abcd")));
  EXPECT_FALSE(DeleteToken::ct_eq(DeleteToken::from_text("abcd"), DeleteToken::from_text("abce")));
  std::string same_bytes(reinterpret_cast<const char*>(u.bytes().data()), 16);
  EXPECT_TRUE(DeleteToken::ct_eq(raw, DeleteToken(UuidOrName(same_bytes))));
  EXPECT_FALSE(DeleteToken::ct_eq(DeleteToken::generate(), DeleteToken::generate()));

  EXPECT_EQ(DeleteToken::from_json(Json("x")).value().to_string(), "x");
  EXPECT_FALSE(DeleteToken::from_json(Json(nullptr)));
}

TEST(DeleteToken, SecretsNeverReachLogForms) {
  DeleteToken t = DeleteToken::from_text("hunter2");
  EXPECT_EQ(t.log_form().find("hunter2"), std::string::npos);
  UploadResult ok = UploadResult::Success{Alias::from_existing("a.png"), t};
  EXPECT_EQ(ok.log_form(), "Success { alias: Alias { id: Name(\"a\"), extension: Some(\".png\") }, "
                           "token: DeleteToken { id: <redacted> } }");
  InnerUploadResult inner = ok.to_inner();
  EXPECT_EQ(inner.log_form().find("hunter2"), std::string::npos);
  // Text and JSON forms stay exact.
  EXPECT_EQ(t.to_string(), "hunter2");
  EXPECT_EQ(inner.to_json().dump(), R"({"Success":{"alias":"a.png","token":"hunter2"}})");
}

TEST(Ids, TextAndLogForms) {
  Uuid u = Uuid::parse(kUuid).value();
  EXPECT_EQ(UploadId{u}.log_form(), std::string("UploadId { id: ") + kUuid + " }");
  EXPECT_EQ(JobId{u}.log_form(), std::string("JobId(") + kUuid + ")");
  EXPECT_EQ(UploadId::parse("A0EEBC999C0B4EF8BB6D6BB9BD380A11").value().to_string(), kUuid);
  EXPECT_FALSE(UploadId::parse("not-a-uuid"));
  EXPECT_NE(UploadId::generate(), UploadId::generate());
  EXPECT_EQ(OwnedErrorCode{"not-found"}.log_form(), "OwnedErrorCode { code: \"not-found\" }");
}

TEST(InnerUploadResult, StoredJson) {
  UploadResult failure = UploadResult::Failure{"File too large", OwnedErrorCode{"validate-file-size"}};
  Json j = failure.to_inner().to_json();
  EXPECT_EQ(j.dump(), R"({"Failure":{"message":"File too large","code":"validate-file-size"}})");
  EXPECT_EQ(UploadResult::from_inner(InnerUploadResult::from_json(j).value()), failure);

  UploadResult success = UploadResult::Success{Alias::from_existing(std::string(kUuid) + ".png"),
                                               DeleteToken::from_existing(kUuid)};
  auto back = InnerUploadResult::from_json_text(success.to_inner().to_json().dump()).value();
  EXPECT_EQ(UploadResult::from_inner(back), success);

  // Extra members are ignored; missing ones, other variants and other shapes are refused.
  EXPECT_TRUE(InnerUploadResult::from_json_text(R"({"Success":{"token":"t","alias":"a","x":1}})"));
  const std::pair<const char*, const char*> bad[] = {
      {R"({"Success":{"alias":"a"}})", "missing field `token`"},
      {R"({"Failure":{"message":"m"}})", "missing field `code`"},
      {R"({"Pending":{}})", "unknown variant `Pending`, expected `Success` or `Failure`"},
      {R"({"Success":{"alias":"a","token":"t"},"Failure":{"message":"m","code":"c"}})",
       "invalid type: map, expected enum InnerUploadResult"},
      {R"({"Success":{"alias":"a","alias":"b","token":"t"}})", "duplicate field `alias`"},
      {R"({"Failure":{"message":"m","code":5}})", "invalid type: integer `5`, expected a string"},
  };
  for (auto [text, message] : bad) {
    auto r = InnerUploadResult::from_json_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(TextForm, ReadsAliasesWithTheirTextParser) {
  using T = TextForm<Alias>;
  using Text = Result<std::string, json_read::JsonError>;
  EXPECT_EQ(T::read(Text(std::string("abc.png"))).value().inner, Alias::from_existing("abc.png"));
  EXPECT_EQ(T::read(Text(std::string("abc"))).value().inner.extension(), std::nullopt);
  EXPECT_EQ(T::read(Text(std::string(""))).value().inner, Alias::from_existing(""));
  // The source's own error passes through unchanged.
  auto failed = T::read(Text(Err(json_read::JsonError("not a text"))));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "not a text");
  EXPECT_EQ(T::from_json(Json("x.gif")).value().log_form(),
            "TextForm { inner: Alias { id: Name(\"x\"), extension: Some(\".gif\") } }");
  EXPECT_FALSE(T::from_json(Json(3)));
}

}  // namespace
}  // namespace vex
