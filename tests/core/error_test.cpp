/*
 * Pins down what clients and logs get from an error: its code, HTTP status, JSON body and root
 * cause. The table from all_rows() wraps low-level failures in store, repo and command errors and
 * then in Error, and one test follows each row through to the response. A second test matches the
 * first rows by position with the alternatives of ErrorKind, so their order matters. The other
 * tests cover what a row cannot show, such as exact bytes, the cause chain, trace capture, lost
 * database connections and conversion through Result.
 */
#include "core/error.h"

#include "core/result.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vex {
namespace {

// The store errors treat this errno as "not found", while the one from eacces() stays an ordinary
// I/O failure; the rows use the pair to tell these two paths apart.
IoError enoent() { return IoError::from_errno(ENOENT); }
IoError eacces() { return IoError::from_errno(EACCES); }
// The wording and the numbers 2 and 13 are those of Linux, so these two texts tie the expected
// messages to the platform.
const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEacces = "Permission denied (os error 13)";
// What the drivers say when a backend is down: clients must not read it.
const std::string kPgRefused =
    "connection to server at \"127.0.0.1\", port 51935 failed: Connection refused";
// Rows built with these two texts expect them as the root cause, which goes to the log, and a
// fixed sentence without host or port in the body.
const std::string kS3Refused = "Failed to connect to 127.0.0.1 port 39113: Connection refused";

// The program name is fixed here, so the rows for Magick and Exif also expect "ffmpeg timed out".
ProcessError proc_timeout() { return ProcessError(ProcessError::Timeout{"ffmpeg"}); }
ProcessError proc_status() {
  // A wait status holds the exit code in its second byte: 1 << 8 is a normal exit with code 1,
  // whereas a plain 1 would mean an end by signal 1.
  return ProcessError(ProcessError::Status{"magick", ExitStatus::from_wait_status(1 << 8)});
}

// One error with all that is expected of it. An empty shown means that the body repeats msg; a
// filled one means that the root cause is kept from the client and this text is sent in its place.
struct Row {
  // Labels failures in the test output. In the leading rows it must also equal the variant name of
  // the kind, because the order test compares the two.
  const char* what;
  Error error;
  std::string code;
  // The HTTP status, expected both from status_code() and in the finished response.
  unsigned status;
  std::string msg;    // the root cause's message
  std::string shown;  // the body's "msg" where it differs: a backend's fixed text
};

// Builds the table anew for each caller. One row for each kind comes first, in the order of the
// variant; rows for inner variants must come after that block, or the positions checked by the
// order test shift.
std::vector<Row> all_rows() {
  using G = GliskError;
  using P = PostgresError;
  using F = FfMpegError;
  using M = MagickError;
  using X = ExifError;
  using S = StoreError;
  using O = ObjectError;
  // Stands for a message from the database engine. Its row expects it as the root cause but "Error
  // in database" in the body.
  const DynError engine = DynError::msg("engine broke");
  // 23505 is the PostgreSQL code for a unique violation. Even this failure gets the general code,
  // status 500 and fixed text when it arrives as a plain database error.
  const PostgresDbError unique(PostgresDbError::Kind::Db, "duplicate key", "23505");
  // The wrapper can change the answer for one and the same failure. A missing file is 500 as a
  // store error and inside Magick, but 404 inside Ffmpeg. A tool that exits with code 1 is 500 and
  // names its status under Process, but 400 with "Invalid media file provided" as CommandFailed. A
  // timeout is 400 for all three tools. Object status errors show their status line and hold back
  // the response body.
  return {
      // The kinds, in declaration order.
      {"Upload", FormError("bad form", DynError::msg("field too long")), "file-upload-error", 400,
       "field too long"},
      {"Repo", RepoError(RepoError::Canceled{}), "panic", 500, "Panic in blocking operation"},
      {"OldRepo", repo_04::GliskError(repo_04::GliskError::Panic{}), "old-repo-error", 500,
       "Operation panicked"},
      {"Io", eacces(), "io-error", 500, kEacces},
      {"Validation", ValidationError(ValidationError::Width{}), "validate-width", 400, "Too wide"},
      {"Store", S(S::ReadStream{eacces()}), "io-error", 500, kEacces},
      {"Ffmpeg", F(F::Read{eacces()}), "command-error", 500, kEacces},
      {"Magick", M(M::Empty{}), "command-error", 500, "Command output is empty"},
      {"Exiftool", X(X::Read{eacces()}), "command-error", 500, kEacces},
      {"BuildClient", kind::BuildClient{DynError::msg("no tls")}, "http-client-error", 500,
       "no tls"},
      {"RequestMiddleware", kind::RequestMiddleware{DynError::msg("mw")}, "http-client-error", 500,
       "mw"},
      {"Request", kind::Request{DynError::msg("reset")}, "http-client-error", 500, "reset"},
      {"ReadOnly", kind::ReadOnly{}, "read-only", 400, "vexilo is in read-only mode"},
      {"ParsePath", kind::ParsePath{}, "invalid-process-path", 400,
       "Provided process path is invalid"},
      {"Semaphore", kind::Semaphore{}, "process-semaphore-closed", 500,
       "Failed to acquire the semaphore"},
      {"Canceled", kind::Canceled{}, "panic", 500, "Panic in blocking operation"},
      {"NoFiles", kind::NoFiles{}, "validate-no-files", 400, "No files present in upload"},
      {"MissingAlias", kind::MissingAlias{}, "alias-not-found", 404,
       "Requested a file that doesn't exist"},
      {"MissingIdentifier", kind::MissingIdentifier{}, "lost-file", 500,
       "Requested a file that vexilo lost track of"},
      {"InvalidToken", kind::InvalidToken{}, "invalid-delete-token", 403,
       "Provided token did not match expected token"},
      {"UnsupportedProcessExtension", kind::UnsupportedProcessExtension{},
       "invalid-file-extension", 400, "Process endpoint was called with invalid extension"},
      {"Download", kind::Download{404}, "download-file-error", 500,
       "Unable to download image, bad response 404 Not Found"},
      {"DuplicateAlias", kind::DuplicateAlias{}, "duplicate-alias", 400,
       "Tried to save an image with an already-taken name"},
      {"PushJob", kind::PushJob{DynError::msg("nan")}, "push-job", 500, "nan"},
      {"Range", kind::Range{}, "range-not-satisfiable", 416, "Range header not satisfiable"},
      {"Limit", LimitError{}, "validate-file-size", 400, "Resonse body larger than size limit"},
      {"Timeout", TimeoutError{}, "stream-too-slow", 500, "Timeout in body"},
      {"FailedExternalValidation", kind::FailedExternalValidation{},
       "failed-external-validation", 400, "Failed external validation"},
      {"NonPublicAddress", kind::NonPublicAddress{DynError::msg("not public")}, "non-public-address", 403,
       "not public"},

      // ValidationError.
      {"Validation Height", ValidationError(ValidationError::Height{}), "validate-height", 400,
       "Too tall"},
      {"Validation Area", ValidationError(ValidationError::Area{}), "validate-area", 400,
       "Too many pixels"},
      {"Validation Frames", ValidationError(ValidationError::Frames{}), "validate-frames", 400,
       "Too many frames"},
      {"Validation Empty", ValidationError(ValidationError::Empty{}), "validate-file-empty", 400,
       "Uploaded file is empty"},
      {"Validation Filesize", ValidationError(ValidationError::Filesize{}), "validate-file-size",
       400, "Filesize too large"},
      {"Validation VideoDisabled", ValidationError(ValidationError::VideoDisabled{}),
       "video-disabled", 400, "Video is disabled"},

      // RepoError, with table A (GliskError) and table B (PostgresError).
      {"Repo AlreadyClaimed", RepoError(RepoError::AlreadyClaimed{}), "already-claimed", 400,
       "Upload was already claimed"},
      {"Glisk Glisk", G(G::Glisk{engine}), "glisk-error", 500, "engine broke", "Error in database"},
      {"Glisk Details", G(G::Details{}), "extract-details", 500, "Invalid details json"},
      {"Glisk UploadResult", G(G::UploadResult{}), "extract-upload-result", 500,
       "Invalid upload result json"},
      {"Glisk VariantKey", G(G::VariantKey{}), "glisk-error", 500, "Error parsing variant key"},
      {"Glisk Utf8", G(G::Utf8{}), "glisk-error", 500, "Invalid string data in db"},
      {"Glisk Job", G(G::Job{DynError::msg("expected value")}), "extract-job", 500,
       "expected value", "Invalid job json"},
      {"Glisk Panic", G(G::Panic{}), "panic", 500, "Operation panicked"},
      {"Glisk Conflict", G(G::Conflict{}), "conflicted-record", 500,
       "Another process updated this value before us"},
      {"Postgres Pool", P(P::Pool{PostgresPoolError(PostgresPoolError::Reason::Timeout)}),
       "postgres-error", 500, "Timed out waiting for a database connection", "Error in db pool"},
      {"Postgres Database", P(P::Database{unique}), "postgres-error", 500, "duplicate key",
       "Error in database"},
      {"Postgres Pool Backend",
       P(P::Pool{PostgresPoolError(PostgresPoolError::Reason::Backend, DynError::msg(kPgRefused))}),
       "postgres-error", 500, kPgRefused, "Error in db pool"},
      {"Postgres Hex", P(P::Hex{}), "postgres-error", 500, "Error deserializing hex value"},
      {"Postgres SerializeDetails", P(P::SerializeDetails{}), "postgres-error", 500,
       "Error serializing details"},
      {"Postgres DeserializeDetails", P(P::DeserializeDetails{}), "extract-details", 500,
       "Error deserializing details"},
      {"Postgres SerializeUploadResult", P(P::SerializeUploadResult{}), "postgres-error", 500,
       "Error serializing upload result"},
      {"Postgres DeserializeUploadResult", P(P::DeserializeUploadResult{}),
       "extract-upload-result", 500, "Error deserializing upload result"},
      {"Postgres DbTimeout", P(P::DbTimeout{}), "postgres-error", 500,
       "Timed out waiting for postgres"},

      // StoreError, with table C (FileError) and table D (ObjectError).
      {"Store Repo AlreadyClaimed", S::from_repo_error(RepoError(RepoError::AlreadyClaimed{})),
       "already-claimed", 400, "Upload was already claimed"},
      {"Store Repo04", S(S::Repo04{repo_04::GliskError(repo_04::GliskError::Utf8{})}),
       "old-repo-error", 500, "Error reading string"},
      {"Store FileNotFound", S::from_file_error(FileError(enoent())), "not-found", 500, kEnoent},
      {"Store ObjectNotFound", S::from_object_error(O(O::Status{404, "NoSuchKey"})), "not-found",
       500, "Invalid status: 404 Not Found\nNoSuchKey", "Invalid status: 404 Not Found"},
      {"File Io", S::from_file_error(FileError(eacces())), "file-io-error", 500, kEacces,
       "Failed to read or write file"},
      {"File PathGenerator", S(FileError(FileError::PathGenerator{})), "parse-path-error", 500,
       "Failed to generate path"},
      {"File PrefixError", S(FileError(FileError::PrefixError{})), "format-file-id-error", 500,
       "Couldn't strip root dir"},
      {"File StringError", S(FileError(FileError::StringError{})), "format-file-id-error", 500,
       "Couldn't convert Path to String"},
      {"File FileExists", S(FileError(FileError::FileExists{})), "file-exists", 500,
       "Tried to save over existing file"},
      {"Object PathGenerator", S(O(O::PathGenerator{})), "parse-path-error", 500,
       "Failed to generate path"},
      {"Object S3", S(O(O::S3{})), "object-request-error", 500, "Failed to generate request"},
      {"Object IO", S(O(O::IO{eacces()})), "object-io-error", 500, kEacces, "IO Error"},
      {"Object RequestMiddleware", S(O(O::RequestMiddleware{})), "object-request-error", 500,
       "Error making request"},
      {"Object Request", S(O(O::Request{})), "object-request-error", 500,
       "Error in request response"},
      {"Object Request refused", S(O(O::Request{DynError::msg(kS3Refused)})), "object-request-error",
       500, kS3Refused, "Error in request response"},
      {"Ffmpeg Store Object Request refused", F(F::Store{S(O(O::Request{DynError::msg(kS3Refused)}))}),
       "object-request-error", 500, kS3Refused, "Error in request response"},
      {"Object Utf8", S(O(O::Utf8{})), "parse-object-id-error", 500, "Failed to parse string"},
      {"Object Xml", S(O(O::Xml{})), "object-request-error", 500, "Failed to parse xml"},
      {"Object Length", S(O(O::Length{})), "object-request-error", 500, "Invalid length"},
      {"Object Etag", S(O(O::Etag{})), "object-request-error", 500, "Invalid etag response"},
      {"Object Canceled", S(O(O::Canceled{})), "panic", 500, "Task cancelled"},
      {"Object Status 500", S(O(O::Status{500, "oops"})), "object-request-error", 500,
       "Invalid status: 500 Internal Server Error\noops", "Invalid status: 500 Internal Server Error"},

      // FfMpegError, with table E (ProcessError) through Process.
      {"Ffmpeg NotFound", F(F::Process{ProcessError(ProcessError::NotFound{"ffprobe"})}),
       "command-not-found", 500,
       "Required command ffprobe not found, make sure it exists in vexilo' $PATH"},
      {"Ffmpeg PermissionDenied",
       F(F::Process{ProcessError(ProcessError::PermissionDenied{"ffmpeg"})}),
       "command-permission-denied", 500,
       "Cannot run command ffmpeg due to invalid permissions on binary, make sure the vexilo "
       "user has permission to run it"},
      {"Ffmpeg LimitReached", F(F::Process{ProcessError(ProcessError::LimitReached{})}),
       "command-error", 500, "Reached process spawn limit"},
      {"Ffmpeg Timeout", F::from_process_error(proc_timeout()), "command-timeout", 400,
       "ffmpeg timed out"},
      {"Ffmpeg Process Status", F(F::Process{proc_status()}), "command-failure", 500,
       "magick Failed with exit status: 1"},
      {"Ffmpeg Process Other", F(F::Process{ProcessError(ProcessError::Other{eacces()})}),
       "command-error", 500, kEacces},
      {"Ffmpeg Write", F(F::Write{eacces()}), "command-error", 500, kEacces},
      {"Ffmpeg Json", F(F::Json{DynError::msg("EOF while parsing")}), "command-error", 500,
       "EOF while parsing"},
      {"Ffmpeg CreateDir", F(F::CreateDir{FileError(eacces())}), "command-error", 500, kEacces,
       "Failed to read or write file"},
      {"Ffmpeg ReadFile", F(F::ReadFile{FileError(eacces())}), "command-error", 500, kEacces,
       "Failed to read or write file"},
      {"Ffmpeg OpenFile", F(F::OpenFile{eacces()}), "command-error", 500, kEacces},
      {"Ffmpeg CreateFile", F(F::CreateFile{eacces()}), "command-error", 500, kEacces},
      {"Ffmpeg CloseFile", F(F::CloseFile{eacces()}), "command-error", 500, kEacces},
      {"Ffmpeg Store FileNotFound", F(F::Store{S::from_file_error(FileError(enoent()))}),
       "not-found", 404, kEnoent},
      {"Ffmpeg Store ObjectNotFound", F(F::Store{S::from_object_error(O(O::Status{404, ""}))}),
       "not-found", 404, "Invalid status: 404 Not Found\n", "Invalid status: 404 Not Found"},
      {"Ffmpeg Store Repo", F(F::Store{S::from_repo_error(RepoError(P(P::DbTimeout{})))}),
       "postgres-error", 500, "Timed out waiting for postgres"},
      {"Ffmpeg CommandFailed", F::from_process_error(proc_status()), "command-failure", 400,
       "Invalid media file provided"},

      // MagickError.
      {"Magick Timeout", M::from_process_error(proc_timeout()), "command-timeout", 400,
       "ffmpeg timed out"},
      {"Magick Process NotFound", M::from_process_error(ProcessError(ProcessError::NotFound{"magick"})),
       "command-not-found", 500,
       "Required command magick not found, make sure it exists in vexilo' $PATH"},
      {"Magick Store FileNotFound", M(M::Store{S::from_file_error(FileError(enoent()))}),
       "not-found", 500, kEnoent},
      {"Magick Json", M(M::Json{}), "command-error", 500, "Invalid output format"},
      {"Magick Read", M(M::Read{eacces()}), "command-error", 500, kEacces},
      {"Magick Write", M(M::Write{eacces()}), "command-error", 500, kEacces},
      {"Magick CreateFile", M(M::CreateFile{eacces()}), "command-error", 500, kEacces},
      {"Magick CreateDir", M(M::CreateDir{FileError(FileError::FileExists{})}), "command-error",
       500, "Tried to save over existing file"},
      {"Magick CreateTemporaryDirectory", M(M::CreateTemporaryDirectory{eacces()}),
       "command-error", 500, kEacces},
      {"Magick CloseFile", M(M::CloseFile{eacces()}), "command-error", 500, kEacces},
      {"Magick Discover FormatMismatch", M(M::Discover{DiscoverError(DiscoverError::FormatMismatch{})}),
       "command-error", 500, "Not all frames have same image format"},
      {"Magick Discover Unsupported",
       M(M::Discover{DiscoverError(DiscoverError::UnsupportedFileType{"image/tiff"})}),
       "command-error", 500, "Input file type image/tiff is unsupported"},
      {"Magick Discover NoFrames", M(M::Discover{DiscoverError(DiscoverError::NoFrames{})}),
       "command-error", 500, "No frames in uploaded media"},
      {"Magick CommandFailed", M::from_process_error(proc_status()), "command-failure", 400,
       "Invalid media file provided"},

      // ExifError.
      {"Exif Process Status", X(X::Process{proc_status()}), "command-failure", 500,
       "magick Failed with exit status: 1"},
      {"Exif Process Timeout", X(X::Process{proc_timeout()}), "command-timeout", 400,
       "ffmpeg timed out"},
      {"Exif CommandFailed", X(X::CommandFailed{proc_status()}), "command-failure", 400,
       "Invalid media file provided"},
  };
}

TEST(ErrorTest, EveryVariantHasItsCodeStatusAndBody) {
  for (const Row& row : all_rows()) {
    // Adds the row's label to each failure message below; without it, a failed check in this loop
    // would not tell which error it was about.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.error.error_code(), row.code);
    EXPECT_EQ(row.error.status_code(), row.status);
    // root_cause() follows the causes down to the last one. For CreateDir around a FileError
    // around EACCES that is the I/O error, so the row expects kEacces and not the text of a layer
    // in between.
    EXPECT_EQ(row.error.root_cause().message(), row.msg);
    ErrorResponse r = row.error.error_response();
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.content_type, "application/json");
    // ordered_json keeps members as they stand in the text. The plain json type would sort them,
    // and since "code" sorts before "msg", a body written in the wrong order would still pass.
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(r.body);
    // Exactly two members: an additional one would be visible to clients. The check stops the test
    // here because the next line reads the first member.
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "code");
    EXPECT_EQ(body["code"], row.code);
    // For "Object IO" the row has shown set, so the body must say "IO Error" while msg, the
    // permission text, is still expected as the response's detail.
    EXPECT_EQ(body["msg"], row.shown.empty() ? row.msg : row.shown);
    // client_message() must give the very text that the body carries, so other users of it see no
    // more than an HTTP client does.
    EXPECT_EQ(row.error.client_message(), body["msg"]);
    // The log line of the failure still reads the root cause.
    EXPECT_EQ(r.detail, row.msg);
  }
}

TEST(ErrorTest, KindsFollowTheirDeclarationOrder) {
  // The rows list the kinds first, in order; the kinds' positions are part of the contract.
  std::vector<Row> rows = all_rows();
  // The bound is the size of the variant, not that of the table. A kind added without its own row
  // puts some later row in its place, and the name or index comparison then fails.
  for (std::size_t i = 0; i < std::variant_size_v<ErrorKind::Variant>; ++i) {
    // Stops the test on a null kind, since the following lines dereference it.
    ASSERT_NE(rows[i].error.kind(), nullptr);
    EXPECT_EQ(rows[i].error.kind()->index(), i) << rows[i].what;
    EXPECT_EQ(rows[i].error.kind()->variant_name(), rows[i].what);
  }
}

TEST(ErrorTest, BodiesAreByteExact) {
  // The table test parses the bodies and so cannot see spacing or escapes; here the text itself is
  // compared.
  EXPECT_EQ(Error(kind::MissingAlias{}).error_response().body,
            R"({"code":"alias-not-found","msg":"Requested a file that doesn't exist"})");
  EXPECT_EQ(Error(LimitError{}).error_response().body,
            R"({"code":"validate-file-size","msg":"Resonse body larger than size limit"})");
  // ApiError answers on its own, without an Error around it, but with the same content type and
  // the same two members.
  ErrorResponse api = ApiError{}.error_response();
  EXPECT_EQ(api.status, 401u);
  EXPECT_EQ(api.content_type, "application/json");
  EXPECT_EQ(api.body, R"({"code":"invalid-api-token","msg":"Invalid API Key"})");
  EXPECT_EQ(ApiError{}.message(), "Invalid API Key");
  EXPECT_EQ(ApiError{}.log_form(), "ApiError");
}

TEST(ErrorTest, BodyEscapesTextAndFallsBackWhenItCannotBeWritten) {
  // The quotes and the line break in the message must arrive escaped, so that the body stays valid
  // JSON on a single line.
  Error quoted(kind::Request{DynError::msg("bad \"quote\"\n")});
  EXPECT_EQ(quoted.error_response().body,
            R"({"code":"http-client-error","msg":"bad \"quote\"\n"})");
  // The byte 0xff does not occur in UTF-8, so this message cannot be put into JSON. The response
  // then falls back to a fixed body that holds neither the message nor the kind's code, and in
  // which msg comes before code.
  Error invalid(kind::Request{DynError::msg("bad \xff byte")});
  ErrorResponse r = invalid.error_response();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"msg":"Request failed","code":"unknown-error"})");
}

TEST(ErrorTest, DisplayShowsTheKindAndDebugShowsTheChain) {
  // Four texts are stacked here: the kind says "Error in DB", the repo error "Error in postgres",
  // the postgres error "Error in database", and the driver's own message lies at the bottom.
  // message() gives the first, the body the third, and debug_text() must contain all of them.
  Error e(RepoError(PostgresError(PostgresError::Database{
      PostgresDbError(PostgresDbError::Kind::ClosedConnection, "server closed the connection")})));
  EXPECT_EQ(e.message(), "Error in DB");
  EXPECT_EQ(e.display_text(), "Error in DB");
  EXPECT_EQ(e.error_response().body, R"({"code":"postgres-error","msg":"Error in database"})");
  // Each layer's text is searched for separately, so the layout of the debug text can change
  // without breaking this test.
  const std::string& debug = e.debug_text();
  EXPECT_NE(debug.find("Error in DB"), std::string::npos);
  EXPECT_NE(debug.find("Error in postgres"), std::string::npos);
  EXPECT_NE(debug.find("Error in database"), std::string::npos);
  EXPECT_NE(debug.find("server closed the connection"), std::string::npos);
  // The chain seen through Error itself starts at the kind's cause.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "Error in postgres");
  // The log form nests variant names from the outside in, without the layers' messages.
  // Kind::ClosedConnection appears in it as Closed.
  EXPECT_EQ(e.kind()->log_form(),
            "Repo(PostgresError(Database(Error { kind: Closed, message: \"server closed the "
            "connection\" })))");
}

TEST(ErrorTest, SpanTraceIsCapturedWhenTheErrorIsMade) {
  // The hook is set through a static function and reaches errors made anywhere, so it has to be
  // removed again; left in place it would add this frame to the errors of later tests.
  SpanTrace::set_capture_hook([] { return SpanTrace(std::vector<SpanFrame>{{"Serving file", "vexilo", {}}}); });
  Error e(kind::Range{});
  // Removed before the trace is read: the frame found below must have been captured while e was
  // constructed, not when its text was asked for.
  SpanTrace::set_capture_hook(nullptr);
  ASSERT_EQ(e.span_trace().frames().size(), 1u);
  EXPECT_EQ(e.span_trace().frames()[0].name, "Serving file");
  EXPECT_NE(e.debug_text().find("Serving file"), std::string::npos);
  // Copies share the rendered texts.
  Error copy = e;
  // Compares addresses, not contents: the copy has to return the same string object, so copying an
  // error does not render its text again.
  EXPECT_EQ(&copy.debug_text(), &e.debug_text());
}

TEST(ErrorTest, ErrorsWithoutAKindAreUnknown) {
  // A default Error and one made from a foreign error both have a null kind(), so callers must
  // test it before use. Code and status fall back to "unknown-error" and 500, and the connection
  // check answers false instead of failing.
  for (const Error& e : {Error(), Error::from_foreign(DynError::msg("config broke"))}) {
    EXPECT_EQ(e.kind(), nullptr);
    EXPECT_EQ(e.error_code(), "unknown-error");
    EXPECT_EQ(e.status_code(), 500u);
    EXPECT_FALSE(e.is_db_connection_error());
  }
  // With no kind to choose a fixed text, the foreign error's own message reaches the client.
  EXPECT_EQ(Error::from_foreign(DynError::msg("config broke")).error_response().body,
            R"({"code":"unknown-error","msg":"config broke"})");
}

TEST(ErrorTest, StoreErrorCarryingARepoErrorBecomesARepoKind) {
  // The conversion takes the repo error out of the store error. A database failure met inside the
  // store thus ends with the same kind, message and code as one met directly.
  Error e(StoreError::from_repo_error(RepoError(RepoError::AlreadyClaimed{})));
  ASSERT_NE(e.kind(), nullptr);
  EXPECT_TRUE(e.kind()->is<kind::Repo>());
  EXPECT_EQ(e.message(), "Error in DB");
  // With no repo error inside there is nothing to take out, and the kind stays Store.
  Error other(StoreError(StoreError::ReadStream{IoError::write_zero()}));
  EXPECT_TRUE(other.kind()->is<kind::Store>());
}

TEST(ErrorTest, DbConnectionErrorIsRecognisedDirectlyAndInsideAStore) {
  using P = PostgresError;
  using R = PostgresPoolError::Reason;
  // lost is the answer expected from is_db_connection_error() and unreachable that from
  // is_db_unreachable(). The second is wider: each lost case is also unreachable, and timeouts set
  // just the second.
  struct Case {
    const char* what;
    P pg;
    bool lost;
    bool unreachable;  // lost, or timed out
  };
  // Both timeouts, waiting for a pooled connection and waiting for the database, leave open
  // whether the connection is gone, so they count as unreachable but not lost. A unique violation
  // is an answer from a working database and counts as neither.
  const Case cases[] = {
      {"pool backend", P(P::Pool{PostgresPoolError(R::Backend, DynError::msg("refused"))}), true, true},
      {"pool closed", P(P::Pool{PostgresPoolError(R::Closed)}), true, true},
      {"pool timeout", P(P::Pool{PostgresPoolError(R::Timeout)}), false, true},
      {"closed connection",
       P(P::Database{PostgresDbError(PostgresDbError::Kind::ClosedConnection, "")}), true, true},
      {"unique violation",
       P(P::Database{PostgresDbError(PostgresDbError::Kind::Db, "duplicate key", "23505")}), false, false},
      {"db timeout", P(P::DbTimeout{}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Error(RepoError(c.pg)).is_db_connection_error(), c.lost);
    EXPECT_EQ(Error(RepoError(c.pg)).is_db_unreachable(), c.unreachable);
    // Naming kind::Store explicitly avoids the conversion that would turn this into a Repo kind,
    // so the check itself has to look inside the store error.
    EXPECT_EQ(Error(ErrorKind(kind::Store{StoreError::from_repo_error(RepoError(c.pg))})).is_db_unreachable(),
              c.unreachable);
    // Built by hand so the store error keeps its Repo variant inside another kind.
    Error in_store(FfMpegError(FfMpegError::Store{StoreError::from_repo_error(RepoError(c.pg))}));
    // Inside an Ffmpeg kind even a lost connection is not reported, so a caller cannot rely on
    // this check for failures that come up through a media tool.
    EXPECT_FALSE(in_store.is_db_connection_error());
    // The same hand-made Store kind as above, now for the narrower check: wrapping must not change
    // the answer that the bare repo error gave.
    ErrorKind store_kind(kind::Store{StoreError::from_repo_error(RepoError(c.pg))});
    EXPECT_EQ(Error(std::move(store_kind)).is_db_connection_error(), c.lost);
  }
  // Even the engine failure of the other database layer counts as neither lost nor unreachable;
  // the positive cases above are all postgres errors.
  EXPECT_FALSE(Error(RepoError(GliskError(GliskError::Glisk{}))).is_db_connection_error());
  EXPECT_FALSE(Error(RepoError(GliskError(GliskError::Glisk{}))).is_db_unreachable());
  EXPECT_FALSE(Error(kind::ReadOnly{}).is_db_connection_error());
}

TEST(ErrorTest, StoreErrorNotFoundConversions) {
  // The errno decides: ENOENT turns into the FileNotFound variant, while EACCES and a file error
  // without an errno, such as FileExists, do not count as missing.
  EXPECT_TRUE(StoreError::from_file_error(FileError(enoent())).is_not_found());
  EXPECT_TRUE(StoreError::from_file_error(FileError(enoent())).is<StoreError::FileNotFound>());
  EXPECT_FALSE(StoreError::from_file_error(FileError(eacces())).is_not_found());
  EXPECT_FALSE(StoreError::from_file_error(FileError(FileError::FileExists{})).is_not_found());
  using O = ObjectError;
  // For object storage the status decides: 404 gives ObjectNotFound, while 403 and errors that
  // carry no status stay ObjectStore.
  EXPECT_TRUE(StoreError::from_object_error(O(O::Status{404, ""})).is<StoreError::ObjectNotFound>());
  EXPECT_TRUE(StoreError::from_object_error(O(O::Status{403, ""})).is<StoreError::ObjectStore>());
  EXPECT_TRUE(StoreError::from_object_error(O(O::Etag{})).is<StoreError::ObjectStore>());
  EXPECT_FALSE(StoreError::from_repo_error(RepoError()).is_not_found());
}

TEST(ErrorTest, CommandFailedKeepsTheProcessErrorButIsItsOwnRoot) {
  // A process that ran and exited with an error becomes CommandFailed, the variant that answers
  // 400 with a fixed sentence.
  FfMpegError f = FfMpegError::from_process_error(proc_status());
  ASSERT_TRUE(f.is<FfMpegError::CommandFailed>());
  // With a cause here, root_cause() would go on to the process error and its text "magick Failed
  // with exit status: 1". The null cause makes CommandFailed the end of the chain, and the exit
  // status is left to the log form.
  EXPECT_EQ(f.cause(), nullptr);
  EXPECT_EQ(f.log_form(), "CommandFailed(Status(\"magick\", exit status: 1))");
  // A timeout is not turned into CommandFailed. It stays a Process error, which keeps its own
  // code, "command-timeout", and its message naming the program.
  EXPECT_TRUE(FfMpegError::from_process_error(proc_timeout()).is<FfMpegError::Process>());
}

TEST(ErrorTest, DownloadMessageNamesTheStatus) {
  EXPECT_EQ(Error(kind::Download{502}).message(),
            "Unable to download image, bad response 502 Bad Gateway");
  // 599 has no standard reason phrase, so a placeholder takes its place and the number is still
  // shown.
  EXPECT_EQ(Error(kind::Download{599}).message(),
            "Unable to download image, bad response 599 <unknown status code>");
  EXPECT_EQ(ErrorKind(kind::Download{404}).log_form(), "Download(404)");
}

// Every source of the conversion table converts, and so do results carrying it.
static_assert(std::is_constructible_v<Error, FormError> && std::is_constructible_v<Error, RepoError> &&
              std::is_constructible_v<Error, repo_04::GliskError> &&
              std::is_constructible_v<Error, IoError> && std::is_constructible_v<Error, ValidationError> &&
              std::is_constructible_v<Error, StoreError> && std::is_constructible_v<Error, FfMpegError> &&
              std::is_constructible_v<Error, MagickError> && std::is_constructible_v<Error, ExifError> &&
              std::is_constructible_v<Error, LimitError> && std::is_constructible_v<Error, TimeoutError> &&
              std::is_constructible_v<Error, kind::Semaphore> && std::is_constructible_v<Error, ErrorKind>);

// VEX_TRY_ASSIGN returns early when inner holds an error and otherwise moves the string into v.
// The parameter and the result have different error types, so the early return works only through
// the conversion from StoreError to Error.
Result<std::string, Error> parse_through(Result<std::string, StoreError> inner) {
  VEX_TRY_ASSIGN(std::string v, std::move(inner));
  return v + "!";
}

TEST(ErrorTest, TryConvertsTheInnerErrorIntoTheServiceError) {
  // The added mark proves that the function ran on past the macro and did not just pass its
  // argument through.
  EXPECT_EQ(parse_through(std::string("ok")).value(), "ok!");
  Result<std::string, Error> failed =
      parse_through(Err(StoreError::from_repo_error(RepoError(RepoError::AlreadyClaimed{}))));
  ASSERT_FALSE(failed.has_value());
  // The early return uses the same conversion as a direct construction: the repo error inside the
  // store error decides the code and the status of 400.
  EXPECT_EQ(failed.error().error_code(), "already-claimed");
  EXPECT_EQ(failed.error().status_code(), 400u);
}

TEST(ErrorTest, ObjectStatusNamesTheReasonAndKeepsTheBody) {
  using O = ObjectError;
  // message() puts the response body unchanged on the lines after the status. The log form quotes
  // it and escapes quotes and line breaks, so that an entry stays on one line.
  O forbidden(O::Status{403, "line one\n\"two\""});
  EXPECT_EQ(forbidden.message(), "Invalid status: 403 Forbidden\nline one\n\"two\"");
  EXPECT_EQ(forbidden.log_form(), R"(Status(403, "line one\n\"two\""))");
  // An empty body still leaves the line break after the status, so texts compared with this one
  // must end in it.
  EXPECT_EQ(O(O::Status{599, ""}).message(), "Invalid status: 599 <unknown status code>\n");
}

TEST(ErrorTest, DiscoverErrorVariantsInDeclarationOrder) {
  // index() is the position in the declaration, so moving a variant changes these numbers although
  // its name and text stay the same.
  EXPECT_EQ(DiscoverError(DiscoverError::NoFrames{}).index(), 0u);
  EXPECT_EQ(DiscoverError(DiscoverError::FormatMismatch{}).index(), 1u);
  DiscoverError unsupported(DiscoverError::UnsupportedFileType{"TIFF"});
  EXPECT_EQ(unsupported.index(), 2u);
  EXPECT_EQ(unsupported.log_form(), R"(UnsupportedFileType("TIFF"))");
}

TEST(ErrorTest, ExitStatusText) {
  // The argument is the raw value as wait() delivers it, not an exit code; zero means a normal
  // exit with code 0.
  EXPECT_EQ(ExitStatus::from_wait_status(0).to_string(), "exit status: 0");
  EXPECT_TRUE(ExitStatus::from_wait_status(0).success());
  EXPECT_EQ(ExitStatus::from_wait_status(9).to_string(), "signal: 9 (SIGKILL)");
  // A raw 9 holds the signal in its low bits, and its exit code byte is zero. Looking at the exit
  // code alone would therefore take a killed process for a successful one.
  EXPECT_FALSE(ExitStatus::from_wait_status(9).success());
}

}  // namespace
}  // namespace vex
