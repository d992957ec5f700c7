// The upload forms of the HTTP assembly: built from a request's application data, read from
// its body.
#include "http/form.h"

#include <gtest/gtest.h>

#include "support/mem_repo.h"
#include "sync/runtime.h"
#include "test_body.h"

namespace vex::http {
namespace {

using namespace multipart_test;

// Plain value placed in the application data. Its id of 7 is what the file callback later reports,
// so a test can tell that this very store reached the upload code.
struct FakeStore {
  int id = 7;
};

// What one file's callback returns: the name and bytes it was given, and the id read from the
// store handle it captured.
struct Got {
  std::string filename;
  std::string bytes;
  int store_id;
};

// Works in two stages: the outer lambda receives the handles, and the callback it returns keeps
// its own copy of them, so it can still read h.store when a file arrives later. The bytes are
// collected by draining the stream until it yields no more items.
FileRoutine<Got, UploadFormHandles<FakeStore>> routine() {
  return [](UploadFormHandles<FakeStore> h) -> multipart::FileCallback<Got> {
    return [h](std::string filename, std::optional<MediaType>, multipart::FileStream s)
               -> boost::asio::awaitable<Result<Got, Error>> {
      std::string bytes;
      while (auto item = co_await s->next()) {
        // The first error item ends the callback, so bytes gathered so far are dropped and the
        // error goes out as an upload error.
        if (!item->has_value()) co_return Err(multipart::into_upload_error(item->error()));
        bytes += item->value().view();
      }
      co_return Got{std::move(filename), std::move(bytes), h.store.id};
    };
  };
}

struct FormBuilderTest : ::testing::Test {
  // Fills the application data that build_form draws on. config_ has to be set first, because the
  // last insert stores a copy of it; a later change to config_ would not reach data_. The TmpDir
  // entry is a null pointer, registered under its type.
  FormBuilderTest() {
    config_.server.max_file_count = 3;
    config_.media.max_file_size = 2;
    data_.insert(std::shared_ptr<TmpDir>());
    data_.insert(repo::ArcRepo(testing::MemRepo::make()));
    data_.insert(FakeStore{});
    data_.insert(http_client::build_client().value());
    data_.insert(std::shared_ptr<const config::ConfigFile>(std::make_shared<const config::ConfigFile>(config_)));
  }
  // Serves the body in pieces of 5 bytes, so a delimiter or header is split across reads. The data
  // chain holds a pointer to data_, so the request must not outlive the fixture.
  RequestPtr request(std::string content_type, std::string body) {
    RequestHead head;
    head.set("Content-Type", content_type);
    auto req = std::make_shared<Request>(std::move(head), body_of(std::move(body), 5));
    req->set_data(AppDataChain({&data_}));
    return req;
  }
  config::ConfigFile config_;
  AppData data_;
};

// The file count comes over as set, while the configured file size of 2 counts mebibytes: 2 << 20
// is 2097152 bytes. The fixture sets neither field limit, so 100 and 10000 do not come from its
// settings.
TEST_F(FormBuilderTest, FormTakesItsLimitsFromTheConfiguration) {
  auto req = request("multipart/form-data; boundary=XyZ", "");
  auto form = build_form<Got, FakeStore>(*req, routine());
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form.value()->max_files, 3u);
  EXPECT_EQ(form.value()->max_file_size, 2u << 20);
  EXPECT_EQ(form.value()->max_fields, 100u);
  EXPECT_EQ(form.value()->max_field_size, 10000u);
  ASSERT_EQ(form.value()->fields.size(), 1u);
  EXPECT_EQ(form.value()->fields[0].first, "images");
}

// Only the TmpDir is present here, so the repo, store, client and configuration are all absent,
// yet the error names just the repo. The second set_data call puts this partial chain in place of
// the one request() attached.
TEST_F(FormBuilderTest, MissingApplicationDataIsNamed) {
  AppData partial;
  partial.insert(std::shared_ptr<TmpDir>());
  auto req = request("multipart/form-data; boundary=XyZ", "");
  req->set_data(AppDataChain({&partial}));
  auto form = build_form<Got, FakeStore>(*req, routine());
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error().root_cause().message(), "No repo in request");
}

TEST_F(FormBuilderTest, BodyIsReadAgainstTheForm) {
  std::string body = make_body({{file_headers("images[]", "dir/a.png"), "hello"}});
  auto req = request("multipart/form-data; boundary=XyZ", body);
  auto form = build_form<Got, FakeStore>(*req, routine()).value();
  rt::LocalSet set;
  auto value = set.block_on(extract_multipart<Got>(*req, form));
  ASSERT_TRUE(value.has_value()) << value.error().log_form();
  auto images = value.value().take("images");
  ASSERT_TRUE(images && images->as_array());
  auto* file = (*images->as_array())[0].as_file();
  EXPECT_EQ(file->filename, "a.png");
  EXPECT_EQ(file->result.bytes, "hello");
  EXPECT_EQ(file->result.store_id, 7);
}

// In all three cases build_form succeeds and the failure comes from reading the body: a type that
// is not multipart, a name the form has no entry for, and a body that stops after its opening
// delimiter. Each must give the same code and status.
TEST_F(FormBuilderTest, FormErrorsAnswerAsUploadErrors) {
  rt::LocalSet set;
  for (auto [type, body] : {std::pair<std::string, std::string>{"application/json", "{}"},
                            {"multipart/form-data; boundary=XyZ", make_body({{file_headers("images[0]", "a"), "x"}})},
                            {"multipart/form-data; boundary=XyZ", "--XyZ\r\n"}}) {
    auto req = request(type, body);
    auto form = build_form<Got, FakeStore>(*req, routine()).value();
    auto value = set.block_on(extract_multipart<Got>(*req, form));
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().error_code(), "file-upload-error") << type;
    EXPECT_EQ(value.error().status_code(), 400u);
  }
}

}  // namespace
}  // namespace vex::http
