// Uploads and imports against the service as a child process (glisk repository and file
// store under a temporary folder, a free loopback port), driven by curl as a client would.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "upload_service.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;

// Sends uploads, imports and backgrounded uploads to a running service through curl and checks
// status codes, exact error bodies and JSON key order. The tests of the fixture share one service
// process, so files and aliases stored by one test are still there for the next, and no test may
// count on an empty store. Tests that need other settings start a service of their own, with the
// extra variables added after the defaults, and check its port before the first request. Where a
// later step reads into an answer, its status is asserted first, so a refused request stops the
// test with the body shown instead of failing inside the JSON access.
class UploadTest : public SharedServiceTest {};

TEST_F(UploadTest, UploadAnswersTheStoredFileWithItsTokenAndDetailsInByteOrder) {
  EXPECT_EQ(service_->curl("", "/healthz").status, 200u);
  Answer a = service_->upload("png");
  ASSERT_EQ(a.status, 201u) << a.body << service_->output();
  const auto j = a.json();
  // Answer::json() parses into an ordered_json, which keeps keys in the order they came. The lists
  // therefore compare the order on the wire as well as the set of keys; a plain nlohmann::json
  // would sort them and hide a change of order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "msg"}));
  EXPECT_EQ(j["msg"], "ok");
  ASSERT_EQ(j["files"].size(), 1u);
  const auto& file = j["files"][0];
  keys.clear();
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"delete_token", "details", "file"}));
  const std::string name = file["file"];
  // 36 characters of UUID plus the 4 of ".png" make 40. The assertion also guards the substr(36)
  // below, which throws on a name shorter than 36.
  ASSERT_EQ(name.size(), 40u) << name;
  EXPECT_TRUE(std::regex_match(name.substr(0, 36), kUuid)) << name;
  EXPECT_EQ(name.substr(36), ".png");
  EXPECT_TRUE(std::regex_match(std::string(file["delete_token"]), kUuid));
  const auto& d = file["details"];
  keys.clear();
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"content_type", "created_at", "format", "frames", "height", "width"}));
  EXPECT_EQ(d["content_type"], "image/png");
  EXPECT_EQ(d["format"], "Image");
  EXPECT_TRUE(d["frames"].is_null());
  EXPECT_EQ(d["width"], 64);
  EXPECT_EQ(d["height"], 48);

  // The same bytes again: a new alias and token for the one stored file, the same details.
  Answer again = service_->upload("png");
  ASSERT_EQ(again.status, 201u) << again.body;
  // The parsed document needs a name of its own: json() returns by value, and `second` is a
  // reference into it that would dangle if taken from the temporary.
  const auto again_json = again.json();
  const auto& second = again_json["files"][0];
  EXPECT_NE(second["file"], file["file"]);
  EXPECT_NE(second["delete_token"], file["delete_token"]);
  EXPECT_EQ(second["details"], d);
}

TEST_F(UploadTest, MalformedFormsAndInvalidMediaAreRefusedWithTheirCodes) {
  const std::string png = Fixtures::get().path("png").string();
  struct Case {
    std::string what, args;
    unsigned status;
    std::string code;
  };
  // The checks after the loop pick cases 2 (two files) and 5 (the text file) by index, so a new
  // row belongs at the end, or those indexes must move with it.
  const std::vector<Case> cases = {
      {"part named without brackets", "-F " + quote("images=@" + png), 400, "file-upload-error"},
      {"part named with an index", "-F " + quote("images[0]=@" + png), 400, "file-upload-error"},
      {"two files over max_file_count 1", "-F " + quote("images[]=@" + png) + " -F " + quote("images[]=@" + png), 400,
       "file-upload-error"},
      {"a text field the form does not define", "-F images[]=text", 400, "file-upload-error"},
      {"not multipart", "-H 'Content-Type: application/json' --data-binary '{}'", 400, "file-upload-error"},
      {"a text file", "-F " + quote("images[]=@" + Fixtures::get().path("text").string()), 400, "command-failure"},
      {"an empty file", "-F " + quote("images[]=@/dev/null;filename=empty.png"), 400, "validate-file-empty"},
  };
  for (const Case& c : cases) expect_error(service_->curl(c.args, "/image"), c.status, c.code, c.what);
  // The message is the root cause's.
  Answer two = service_->curl(cases[2].args, "/image");
  EXPECT_EQ(two.body, R"({"code":"file-upload-error","msg":"Too many files in request"})");
  Answer text = service_->curl(cases[5].args, "/image");
  EXPECT_EQ(text.body, R"({"code":"command-failure","msg":"Invalid media file provided"})");
  EXPECT_EQ(service_->curl("", "/image").status, 404u);  // only POST reaches the route
}

TEST_F(UploadTest, ImportKeepsTheFileNameAndRefusesATakenOneOrAMissingToken) {
  Answer a = service_->import("png", "name.png");
  ASSERT_EQ(a.status, 201u) << a.body << service_->output();
  EXPECT_EQ(a.json()["files"][0]["file"], "name.png");
  EXPECT_EQ(a.json()["files"][0]["details"]["width"], 64);

  // Relies on the import above having taken "name.png" in this same service.
  expect_error(service_->import("png", "name.png"), 400, "duplicate-alias", "taken name");

  // A name shaped like the ones an upload generates is kept as given too, not replaced by a fresh
  // UUID.
  const std::string uuid_name = "0f4a7bd4-1b36-4bde-9c6a-8d6a1e1f6a11.png";
  Answer u = service_->import("png", uuid_name);
  ASSERT_EQ(u.status, 201u) << u.body;
  EXPECT_EQ(u.json()["files"][0]["file"], uuid_name);

  // The name is one not taken yet, so the refusal can only come from the absent token and not from
  // a duplicate alias.
  Answer refused = service_->import("png", "other.png", false);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"code":"invalid-api-token","msg":"Invalid API Key"})");
}

TEST_F(UploadTest, BackgroundedUploadIsClaimedOnceWithTheUploadAnswer) {
  Answer queued = service_->curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded");
  ASSERT_EQ(queued.status, 202u) << queued.body;
  const auto j = queued.json();
  ASSERT_EQ(j["uploads"].size(), 1u) << queued.body;
  const std::string id = j["uploads"][0]["upload_id"];
  EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
  EXPECT_EQ(queued.body, R"({"msg":"ok","uploads":[{"upload_id":")" + id + R"("}]})");

  // The ingest job finishes well within the claim's 10 seconds on this machine; a 204 would
  // mean the outcome is not there yet, so ask again a bounded number of times.
  Answer claimed;
  for (int i = 0; i < 6; ++i) {
    // Only a 204 is asked again, six requests at most. Any other status ends the loop, so an error
    // reaches the assertion below at once with its body.
    claimed = service_->curl("", "/image/backgrounded/claim?upload_id=" + id);
    if (claimed.status != 204u) break;
  }
  ASSERT_EQ(claimed.status, 200u) << claimed.body;
  const auto c = claimed.json();
  ASSERT_EQ(c["files"].size(), 1u);
  EXPECT_EQ(c["files"][0]["details"]["width"], 64);
  EXPECT_EQ(c["msg"], "ok");
  expect_error(service_->curl("", "/image/backgrounded/claim?upload_id=" + id), 400, "already-claimed", "second claim");
  Answer bad = service_->curl("", "/image/backgrounded/claim?upload_id=nope");
  EXPECT_EQ(bad.status, 400u);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(bad.body.rfind("Query deserialize error: ", 0), 0u) << bad.body;
  EXPECT_EQ(service_->curl("", "/image/backgrounded").status, 404u);
}

TEST(UploadReadOnly, EveryFileIsRefusedAndNothingIsStored) {
  Service ro(Env{{"VEXILO__SERVER__READ_ONLY", "true"}});
  ASSERT_NE(ro.port(), 0) << ro.output();
  Answer a = ro.upload("png");
  EXPECT_EQ(a.body, R"({"code":"read-only","msg":"vexilo is in read-only mode"})");
  EXPECT_EQ(a.status, 400u);
  // This import carries the valid token, so it gets past the 401 and shows the read-only refusal
  // itself.
  expect_error(ro.import("png", "name.png"), 400, "read-only", "import");
  expect_error(ro.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()), "/image/backgrounded"), 400,
               "read-only", "backgrounded");
  std::size_t stored = 0;
  // The folder may never have been created, and the iterator throws on a missing path; no folder
  // counts as nothing stored. Subfolders add 0, as only regular files count.
  if (fs::exists(ro.root() / "files"))
    for (const auto& e : fs::recursive_directory_iterator(ro.root() / "files")) stored += e.is_regular_file();
  EXPECT_EQ(stored, 0u);
}

TEST(UploadLimits, FileSizeLimitIsExactAndOneFailingFileFailsTheRequest) {
  // The size setting is in MiB: 1 allows 1048576 bytes. The count is raised to 2 because the
  // default of one file would refuse the two-file requests below before their contents mattered.
  Service s(Env{{"VEXILO__MEDIA__MAX_FILE_SIZE", "1"}, {"VEXILO__SERVER__MAX_FILE_COUNT", "2"}});
  ASSERT_NE(s.port(), 0) << s.output();
  test_media::TempFolder dir("vex-upload-limits");
  // A PNG padded after its end to exactly the limit is read whole; one byte more is refused.
  std::string png = Fixtures::get().bytes("png");
  for (std::size_t size : {std::size_t(1) << 20, (std::size_t(1) << 20) + 1}) {
    // The fixture must be smaller than 1 MiB, or the unsigned subtraction would wrap to a huge
    // length.
    std::string bytes = png + std::string(size - png.size(), '\0');
    fs::path p = dir.path() / ("padded-" + std::to_string(size) + ".png");
    { std::ofstream(p, std::ios::binary) << bytes; }
    // The temporary stream above is gone by now, so its buffer is flushed and curl reads the file
    // at its full size.
    Answer a = s.curl("-F " + quote("images[]=@" + p.string()), "/image");
    if (size == std::size_t(1) << 20) {
      EXPECT_EQ(a.status, 201u) << a.body;
      EXPECT_EQ(a.json()["files"][0]["details"]["width"], 64) << a.body;
    } else {
      EXPECT_EQ(a.body, R"({"code":"file-upload-error","msg":"File too large"})");
      EXPECT_EQ(a.status, 400u);
    }
  }
  // Two files where the second is no media: the request answers the second's error.
  Answer mixed = s.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()) + " -F " +
                            quote("images[]=@" + Fixtures::get().path("text").string()),
                        "/image");
  expect_error(mixed, 400, "command-failure", "a PNG, then a text file");
  // Two valid files pass under the same settings, which shows that the refusal before came from
  // the text file and not from the number of files.
  Answer two = s.curl("-F " + quote("images[]=@" + Fixtures::get().path("png").string()) + " -F " +
                          quote("images[]=@" + Fixtures::get().path("gif-1").string()),
                      "/image");
  ASSERT_EQ(two.status, 201u) << two.body;
  EXPECT_EQ(two.json()["files"].size(), 2u);
}

}  // namespace
}  // namespace vex::handlers
