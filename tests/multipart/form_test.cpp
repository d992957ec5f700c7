// The form model and the upload engine over parsed bodies, with a result type that counts
// its live instances.
#include "multipart/upload.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sync/runtime.h"
#include "test_body.h"

namespace vex::multipart {
namespace {

using namespace multipart_test;

// A file's result: the bytes its callback read; counts live instances.
struct Counted {
  // Goes up in both constructors and down in the destructor, moved-from objects included, so it
  // returns to 0 only when no result is left anywhere. The tests use this to show that a failed
  // form frees the files it had already finished.
  static inline int live = 0;
  std::string bytes;
  std::vector<std::string> errors;
  explicit Counted(std::string b, std::vector<std::string> e) : bytes(std::move(b)), errors(std::move(e)) { ++live; }
  // Must count too, as the moved-from object still runs its own destructor. Declaring it also
  // removes the copy constructor, so a result can be moved but never copied.
  Counted(Counted&& o) noexcept : bytes(std::move(o.bytes)), errors(std::move(o.errors)) { ++live; }
  // Assignment creates no object, so the count stays as it is.
  Counted& operator=(Counted&&) = default;
  ~Counted() { --live; }
};

using F = Field<Counted>;
using K = F::Kind;

// Reads the whole stream, noting the error items.
FileCallback<Counted> reading_callback() {
  // Unlike a callback that gives up on the first error, this one notes the message and keeps
  // reading until the stream ends. A test can then see from an empty errors list that the file
  // arrived without trouble.
  return [](std::string, std::optional<MediaType>, FileStream s) -> boost::asio::awaitable<Result<Counted, Error>> {
    std::string bytes;
    std::vector<std::string> errors;
    while (auto item = co_await s->next()) {
      if (item->has_value()) {
        bytes += item->value().view();
      } else {
        errors.push_back(item->error().message());
      }
    }
    co_return Counted(std::move(bytes), std::move(errors));
  };
}

// One list of files and one leaf of each other kind. Field values are always capped at 20 bytes;
// the file count and file size limits can be set per test.
SharedForm<Counted> images_form(FileCallback<Counted> cb = reading_callback(), std::uint32_t max_files = 10,
                                std::uint64_t max_file_size = 1 << 20) {
  return std::make_shared<const Form<Counted>>(Form<Counted>{}
                                                   .field("images", F::array(F::file(std::move(cb))))
                                                   .field("note", F::leaf(K::Text))
                                                   .field("n", F::leaf(K::Int))
                                                   .field("x", F::leaf(K::Float))
                                                   .field("raw", F::leaf(K::Bytes))
                                                   .with_max_files(max_files)
                                                   .with_max_file_size(max_file_size)
                                                   .with_max_field_size(20));
}

using Driven = Result<FormValue<Counted>, std::variant<Error, FormError>>;

// Runs one body through the engine on a fresh LocalSet and blocks until it finishes. The chunk
// size sets how the body is cut up, and ended, when given, goes to the body source so that a test
// can ask afterwards whether the body was read to its end.
Driven drive(std::string body, SharedForm<Counted> form, std::size_t chunk = 7, std::string boundary = "XyZ",
             bool* ended = nullptr) {
  rt::LocalSet set;
  return set.block_on(drive_multipart<Counted>(
      PartStream(body_of(std::move(body), chunk, false, ended), std::move(boundary)), form));
}

// A callback that counts its calls and then reads like reading_callback().
FileCallback<Counted> counting_callback(std::shared_ptr<int> calls) {
  // This lambda is no coroutine, so the count rises as soon as the engine calls it, even before
  // any of the file is read.
  return [calls](std::string n, std::optional<MediaType> t, FileStream s) {
    ++*calls;
    return reading_callback()(std::move(n), std::move(t), std::move(s));
  };
}

// Gives nothing both for a success and for a failure that holds a plain Error. An empty answer
// therefore shows only that there was no FormError, not that the form was read.
std::optional<FormError::Kind> form_error(const Driven& d) {
  if (d.has_value()) return std::nullopt;
  if (auto* e = std::get_if<FormError>(&d.error())) return e->kind();
  return std::nullopt;
}

// Returns pointers into v, so they are valid only while v lives and is not changed. A value that
// is not a map gives an empty list, but an "images" entry is taken to be an array without a check.
std::vector<FormFile<Counted>*> images(FormValue<Counted>& v) {
  std::vector<FormFile<Counted>*> out;
  auto* m = v.as_map();
  if (!m) return out;
  for (auto& [k, val] : *m)
    if (k == "images")
      for (auto& f : *val.as_array()) out.push_back(f.as_file());
  return out;
}

// A segment is either a map key or, for empty brackets, an array step. So "images[0]" yields the
// key "0" and no index, "[]" yields an empty key followed by an array step, "x]]" loses its
// trailing brackets, and "a]b" stays whole because the bracket is in the middle.
TEST(FormModelTest, PartNamesParse) {
  auto map = [](std::string n) { return NameSegment{false, std::move(n)}; };
  const NameSegment arr{true, {}};
  const std::vector<std::pair<std::string, Segments>> cases = {
      {"images[]", {map("images"), arr}}, {"images[0]", {map("images"), map("0")}},
      {"a[b][]", {map("a"), map("b"), arr}}, {"images", {map("images")}},
      {"", {map("")}},                       {"[]", {map(""), arr}},
      {"x]]", {map("x")}},                   {"a]b", {map("a]b")}},
  };
  for (const auto& [name, want] : cases) {
    auto got = parse_part_name(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got.value(), want) << name;
  }
  // With nothing before the first closing bracket there is no name to take, and the parser reports
  // an error instead of an empty key.
  for (std::string bad : {"]", "][x]"}) {
    auto got = parse_part_name(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), FormError::Kind::ContentDisposition);
  }
}

// Matching needs the exact path: the right case, the array step, and nothing after it. The helper
// gives no kind both for a name that does not parse and for one that matches no entry.
TEST(FormModelTest, OnlyImagesArrayReachesTheFileLeaf) {
  auto form = images_form();
  auto leaf = [&](std::string name) -> std::optional<K> {
    auto s = parse_part_name(name);
    if (!s.has_value()) return std::nullopt;
    auto l = match_name(*form, s.value());
    return l ? std::optional<K>(l->kind) : std::nullopt;
  };
  EXPECT_EQ(leaf("images[]"), K::File);
  EXPECT_EQ(leaf("note"), K::Text);
  for (std::string name : {"images[0]", "images", "images[][]", "Images[]", "note[]", "other"})
    EXPECT_EQ(leaf(name), std::nullopt) << name;
  // Of two entries with one name, the first serves.
  Form<Counted> twice = Form<Counted>{}.field("a", F::leaf(K::Int)).field("a", F::leaf(K::Text));
  EXPECT_EQ(match_name(twice, parse_part_name("a").value())->kind, K::Int);
}

// "a[]" makes a list, and the plain "a" that follows neither replaces it nor joins it, so the list
// keeps its single element "first". For two plain "t" parts the earlier value stays. No parts at
// all still give a map, an empty one.
TEST(FormModelTest, AssemblyMergesListsAndKeepsTheFirstLeaf) {
  using P = std::pair<Segments, PartContent<Counted>>;
  auto seg = [](std::string n) { return parse_part_name(n).value(); };
  std::vector<P> parts;
  parts.emplace_back(seg("a[]"), PartContent<Counted>(std::string("first")));
  parts.emplace_back(seg("a"), PartContent<Counted>(std::string("second")));
  parts.emplace_back(seg("t"), PartContent<Counted>(std::string("one")));
  parts.emplace_back(seg("t"), PartContent<Counted>(std::string("two")));
  auto v = assemble_value<Counted>(std::move(parts));
  auto a = v.take("a");
  ASSERT_TRUE(a && a->as_array());
  ASSERT_EQ(a->as_array()->size(), 1u);
  EXPECT_EQ(std::get<std::string>((*a->as_array())[0].value), "first");
  auto t = v.take("t");
  EXPECT_EQ(std::get<std::string>(t->value), "one");
  EXPECT_TRUE(assemble_value<Counted>({}).as_map()->empty());
}

// Bodies stored as fixtures, each with its own content type from which the boundary is taken. The
// names cover escaped quotes and non-ASCII letters, and are compared as a set, so order does not
// matter.
TEST(UploadEngineTest, RealClientsBodiesGiveTheirFiles) {
  struct Case {
    std::string name;
    std::set<std::string> filenames;
  };
  for (const Case& c : {Case{"curl-one", {"small.png"}}, Case{"curl-two", {"say \"hi\".png", "small.jpg"}},
                        Case{"python-two", {"ros\xc3\xa9 \"q\".png", "b.jpg"}}}) {
    auto type = fixture(c.name + ".type");
    auto d = drive(fixture(c.name + ".body"), images_form(), 1000, boundary_from_content_type(type).value());
    ASSERT_TRUE(d.has_value()) << c.name;
    std::set<std::string> names;
    for (auto* f : images(d.value())) {
      names.insert(f->filename);
      // The extension picks which stored image the bytes must equal, since the uploaded name may
      // differ from the fixture's name.
      EXPECT_EQ(f->result.bytes, fixture(f->filename.ends_with(".jpg") ? "small.jpg" : "small.png"));
    }
    EXPECT_EQ(names, c.filenames) << c.name;
  }
  EXPECT_EQ(Counted::live, 0);
}

// The body is nothing but the closing delimiter, which counts as a complete form without parts,
// not as an error.
TEST(UploadEngineTest, EmptyBodyIsAnEmptyMap) {
  auto d = drive("--XyZ--\r\n", images_form());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d.value().as_map()->empty());
}

// With a limit of 1 the second file breaks the form. The count is checked while d is still alive,
// so it shows that the error carries no file result with it.
TEST(UploadEngineTest, OneFileTooManyFailsAndDropsEveryResult) {
  std::string body = make_body({{file_headers("images[]", "a.png"), "aaa"}, {file_headers("images[]", "b.png"), "bbb"}});
  auto d = drive(body, images_form(reading_callback(), 1));
  EXPECT_EQ(form_error(d), FormError::Kind::FileCount);
  EXPECT_EQ(Counted::live, 0);
}

// The limit is inclusive: 100 bytes pass under a limit of 100, here arriving in 9-byte pieces, and
// the 101st byte fails.
TEST(UploadEngineTest, FileSizeLimitAtTheByte) {
  std::string exact(100, 'x');
  auto ok = drive(make_body({{file_headers("images[]", "a.png"), exact}}), images_form(reading_callback(), 1, 100), 9);
  ASSERT_TRUE(ok.has_value());
  auto files = images(ok.value());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->result.bytes, exact);
  EXPECT_TRUE(files[0]->result.errors.empty());

  // One byte over ends the request there: the rest of the body is never read and the next
  // file's callback never starts.
  auto calls = std::make_shared<int>(0);
  bool ended = false;
  // The result in ok is still alive at this point, so the count is compared with this starting
  // value and not with 0.
  const int live = Counted::live;
  auto over = drive(make_body({{file_headers("images[]", "a.png"), exact + "y" + std::string(50000, 'y')},
                               {file_headers("images[]", "b.png"), "b"}}),
                    images_form(counting_callback(calls), 2, 100), 101, "XyZ", &ended);
  EXPECT_EQ(form_error(over), FormError::Kind::FileSize);
  EXPECT_EQ(*calls, 1);
  EXPECT_FALSE(ended) << "the body was read after the limit was passed";
  EXPECT_EQ(Counted::live, live);
}

// Text and number rules at their edges: 20 bytes fit and 21 do not; text must be valid UTF-8,
// while raw bytes may be anything. 9223372036854775808 is one more than a signed 64-bit integer
// can hold. A leading plus is accepted, but an empty integer or a float with a leading space is
// not.
TEST(UploadEngineTest, FieldLimitsAndConversions) {
  struct Case {
    std::string name, value;
    std::optional<FormError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"note", std::string(20, 't'), std::nullopt}, {"note", std::string(21, 't'), FormError::Kind::FieldSize},
      {"note", "\xff", FormError::Kind::ParseField}, {"n", "+42", std::nullopt},
      {"n", "4.2", FormError::Kind::ParseInt},         {"n", "", FormError::Kind::ParseInt},
      {"n", "9223372036854775808", FormError::Kind::ParseInt}, {"x", "1e3", std::nullopt},
      {"x", "inf", std::nullopt},                      {"x", "1e", FormError::Kind::ParseFloat},
      {"x", " 1", FormError::Kind::ParseFloat},        {"raw", "\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = drive(make_body({{text_headers(c.name), c.value}}), images_form());
    EXPECT_EQ(form_error(d), c.error) << c.name << "=" << c.value;
  }
  // Checks the converted values, not just the absence of an error. The text "inf" sits in the note
  // field, where it is kept as text; the float parser is called directly below for the same input.
  auto n = drive(make_body({{text_headers("n"), "+42"}, {text_headers("x"), "1e3"}, {text_headers("note"), "inf"}}),
                 images_form());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::get<std::int64_t>(n.value().take("n")->value), 42);
  EXPECT_EQ(std::get<double>(n.value().take("x")->value), 1000.0);
  EXPECT_TRUE(std::isinf(*parse_float("inf")));
}

// Each bad part follows a good file, so every case also checks that a file received earlier is
// released. A part without a name, one without a filename, and one whose filename has no usable
// last component each fail with their own kind or the one shown.
TEST(UploadEngineTest, UnexpectedNamesAndBadFilenamesFailTheRequest) {
  struct Case {
    std::string headers;
    FormError::Kind error;
  };
  for (const Case& c : {Case{file_headers("images[0]", "a.png"), FormError::Kind::FieldType},
                        Case{"Content-Disposition: form-data; filename=\"a.png\"", FormError::Kind::Field},
                        Case{"Content-Disposition: form-data; name=\"images[]\"", FormError::Kind::Filename},
                        Case{file_headers("images[]", "x/.."), FormError::Kind::Filename},
                        Case{file_headers("][x]", "a.png"), FormError::Kind::ContentDisposition}}) {
    std::string body = make_body({{file_headers("images[]", "ok.png"), "good"}, {c.headers, "bad"}});
    EXPECT_EQ(form_error(drive(body, images_form())), c.error) << c.headers;
    EXPECT_EQ(Counted::live, 0);
  }
}

// Empty components and "." are skipped, so "a//b/" gives "b" and "a/./b" gives "b". A path ending
// in ".." has no name, and neither does one that is not valid UTF-8. A backslash is an ordinary
// character and stays in the name.
TEST(UploadEngineTest, FilenameIsTheLastComponent) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b/c.png", "c.png"}, {"a//b/", "b"}, {"a/./b", "b"}, {"./a", "a"}, {"a\\b.png", "a\\b.png"},
      {"", std::nullopt}, {"/", std::nullopt}, {".", std::nullopt}, {"x/..", std::nullopt},
      {"bad\xff.png", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(last_filename_component(in), want) << in;
}

// The callback fails without reading its 100000 bytes. The third part's name would be a form
// error, but the result must hold the callback's own Error, which is why the variant is inspected
// directly.
TEST(UploadEngineTest, ACallbackErrorEndsTheFormAtOnceAndTheBodyIsLeftUnread) {
  auto calls = std::make_shared<int>(0);
  auto failing = [calls](std::string, std::optional<MediaType>, FileStream) -> boost::asio::awaitable<Result<Counted, Error>> {
    ++*calls;
    co_return Err(Error(kind::NoFiles{}));
  };
  // The error wins over the form errors of the parts that follow it.
  std::string body = make_body({{file_headers("images[]", "a.png"), std::string(100000, 'z')},
                                {file_headers("images[]", "b.png"), "b"},
                                {file_headers("images[0]", "c.png"), "c"}});
  bool ended = false;
  auto d = drive(body, images_form(failing), 1000, "XyZ", &ended);
  ASSERT_FALSE(d.has_value());
  auto* e = std::get_if<Error>(&d.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error_code(), "validate-no-files");
  EXPECT_EQ(*calls, 1) << "a part task started after the failure";
  EXPECT_FALSE(ended) << "the body was read to its end after the failure";
}

// The closing delimiter is left out and three more bytes are cut off. The outcome must be the same
// whether the body comes byte by byte, in 7-byte pieces or in one large piece, with the parser's
// message kept as the cause.
TEST(UploadEngineTest, ATruncatedBodyIsAMultipartErrorAndDropsTheFinishedFiles) {
  // Cut inside the second part: the first file was read whole, then the body ends.
  std::string body = make_body({{file_headers("images[]", "a.png"), "abc"}, {file_headers("images[]", "b.png"), "def"}},
                               /*close=*/false);
  for (std::size_t chunk : {1u, 7u, 4096u}) {
    auto d = drive(body.substr(0, body.size() - 3), images_form(), chunk);
    ASSERT_FALSE(d.has_value()) << chunk;
    auto* fe = std::get_if<FormError>(&d.error());
    ASSERT_NE(fe, nullptr) << chunk;
    EXPECT_EQ(fe->kind(), FormError::Kind::Multipart) << chunk;
    ASSERT_NE(fe->cause(), nullptr) << chunk;
    EXPECT_EQ(fe->cause()->message(), "incomplete multipart body") << chunk;
    EXPECT_EQ(Counted::live, 0) << chunk;
  }
}

// The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
// exception surfaces when the result is awaited and not at the call itself. The engine must turn
// it into a form error and not let it escape.
TEST(UploadEngineTest, PanickingCallbackIsPanicked) {
  auto throwing = [](std::string, std::optional<MediaType>, FileStream) -> boost::asio::awaitable<Result<Counted, Error>> {
    throw std::runtime_error("boom");
    co_return Err(Error());
  };
  auto d = drive(make_body({{file_headers("images[]", "a.png"), "x"}}), images_form(throwing));
  EXPECT_EQ(form_error(d), FormError::Kind::Panicked);
}

// The part stream starts out as an error, so no body is needed. extract_form yields a single Error
// type, with the transformer turning the form error into it; the original message must survive as
// the root cause.
TEST(UploadEngineTest, ExtractFormMapsFormErrorsThroughTheTransformer) {
  rt::LocalSet set;
  auto form = std::make_shared<const Form<Counted>>(
      Form<Counted>{}.field("images", F::array(F::file(reading_callback()))).with_error_transformer(into_upload_error));
  auto r = set.block_on(extract_form<Counted>(PartStream(MultipartError("Content-Type is not multipart/form-data")), form));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_code(), "file-upload-error");
  EXPECT_EQ(r.error().status_code(), 400u);
  EXPECT_EQ(r.error().root_cause().message(), "Content-Type is not multipart/form-data");
}

}  // namespace
}  // namespace vex::multipart
