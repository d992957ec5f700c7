/*
 * Turns failures into what callers and clients see: a text code, an HTTP status, a JSON response
 * body and a debug text. An ErrorKind holds one failure in a variant; one table gives its code and
 * another its status, with helpers for nested tool, store and repository errors. Error wraps an
 * ErrorKind or a foreign error in a shared, constant report with a span trace, and renders its
 * texts once when built. error_response combines status, code and client message, while the
 * database checks search the same report for a PostgreSQL failure. An Error without a report
 * answers as an unknown error.
 */
#include "core/error.h"

#include <nlohmann/json.hpp>

namespace vex {

std::string kind::Download::message() const {
  return "Unable to download image, bad response " + http_status_text(status);
}

// ---------------------------------------------------------------------------------------
// Code tables. None has a catch-all: a variant left without a code does not compile.

namespace {

// std::visit needs the same return type from each branch. Here they all give const char*, turned
// into a string_view on return; literals have static storage, so the view stays valid after the
// call.
std::string_view process_code(const ProcessError& e) noexcept {
  using P = ProcessError;
  return std::visit(Overloaded{
                        [](const P::NotFound&) { return "command-not-found"; },
                        [](const P::PermissionDenied&) { return "command-permission-denied"; },
                        [](const P::LimitReached&) { return "command-error"; },
                        [](const P::Timeout&) { return "command-timeout"; },
                        [](const P::Status&) { return "command-failure"; },
                        [](const P::Other&) { return "command-error"; },
                    },
                    e.variant());
}

std::string_view file_code(const FileError& e) noexcept {
  using F = FileError;
  return std::visit(Overloaded{
                        [](const F::Io&) { return "file-io-error"; },
                        [](const F::PathGenerator&) { return "parse-path-error"; },
                        [](const F::PrefixError&) { return "format-file-id-error"; },
                        [](const F::StringError&) { return "format-file-id-error"; },
                        [](const F::FileExists&) { return "file-exists"; },
                    },
                    e.variant());
}

std::string_view store_code(const StoreError& e) noexcept {
  using S = StoreError;
  // Nested errors report their own code through file_code or error_code(), and the other branches
  // give literals, wrapped in string_view so that the branch types agree. A file store failure
  // holding FileExists therefore surfaces as file-exists.
  return std::visit(Overloaded{
                        [](const S::FileStore& s) { return file_code(s.error); },
                        [](const S::ObjectStore& s) { return s.error.error_code(); },
                        [](const S::Repo& s) { return s.error.error_code(); },
                        [](const S::Repo04&) { return std::string_view("old-repo-error"); },
                        [](const S::ReadStream&) { return std::string_view("io-error"); },
                        [](const S::FileNotFound&) { return std::string_view("not-found"); },
                        [](const S::ObjectNotFound&) { return std::string_view("not-found"); },
                    },
                    e.variant());
}

std::string_view ffmpeg_code(const FfMpegError& e) noexcept {
  using F = FfMpegError;
  constexpr std::string_view command_error = "command-error";
  return std::visit(Overloaded{
                        [](const F::Process& p) { return process_code(p.error); },
                        [&](const F::Read&) { return command_error; },
                        [&](const F::Write&) { return command_error; },
                        [&](const F::Json&) { return command_error; },
                        [&](const F::CreateDir&) { return command_error; },
                        [&](const F::ReadFile&) { return command_error; },
                        [&](const F::OpenFile&) { return command_error; },
                        [&](const F::CreateFile&) { return command_error; },
                        [&](const F::CloseFile&) { return command_error; },
                        [](const F::Store& s) { return store_code(s.error); },
                        [](const F::CommandFailed&) { return std::string_view("command-failure"); },
                    },
                    e.variant());
}

std::string_view magick_code(const MagickError& e) noexcept {
  using M = MagickError;
  constexpr std::string_view command_error = "command-error";
  return std::visit(Overloaded{
                        [](const M::Process& p) { return process_code(p.error); },
                        [](const M::Store& s) { return store_code(s.error); },
                        [&](const M::Json&) { return command_error; },
                        [&](const M::Read&) { return command_error; },
                        [&](const M::Write&) { return command_error; },
                        [&](const M::CreateFile&) { return command_error; },
                        [&](const M::CreateDir&) { return command_error; },
                        [&](const M::CreateTemporaryDirectory&) { return command_error; },
                        [&](const M::CloseFile&) { return command_error; },
                        [&](const M::Discover&) { return command_error; },
                        [](const M::CommandFailed&) { return std::string_view("command-failure"); },
                        [&](const M::Empty&) { return command_error; },
                    },
                    e.variant());
}

std::string_view exif_code(const ExifError& e) noexcept {
  using X = ExifError;
  return std::visit(Overloaded{
                        [](const X::Process& p) { return process_code(p.error); },
                        [](const X::Read&) { return std::string_view("command-error"); },
                        [](const X::CommandFailed&) { return std::string_view("command-failure"); },
                    },
                    e.variant());
}

std::string_view validation_code(const ValidationError& e) noexcept {
  using V = ValidationError;
  return std::visit(Overloaded{
                        [](const V::Width&) { return "validate-width"; },
                        [](const V::Height&) { return "validate-height"; },
                        [](const V::Area&) { return "validate-area"; },
                        [](const V::Frames&) { return "validate-frames"; },
                        [](const V::Empty&) { return "validate-file-empty"; },
                        [](const V::Filesize&) { return "validate-file-size"; },
                        [](const V::VideoDisabled&) { return "video-disabled"; },
                    },
                    e.variant());
}

bool is_process_timeout(const ProcessError& e) noexcept { return e.is<ProcessError::Timeout>(); }

// 400 when the tool rejected the input or timed out, 500 otherwise (the ffmpeg rule adds 404
// for a file missing from the store).
template <class ToolError>
unsigned tool_status(const ToolError& e) noexcept {
  // The template keyword is needed because e has a dependent type. A type passed in must have
  // nested CommandFailed and Process alternatives, the latter with a ProcessError in its error
  // member.
  if (e.template is<typename ToolError::CommandFailed>()) return 400;
  if (const auto* p = e.template get_if<typename ToolError::Process>()) {
    // A timeout gives 400, while a command that was not found or not permitted gives 500. Store
    // failures miss both tests and end at the final 500.
    return is_process_timeout(p->error) ? 400 : 500;
  }
  return 500;
}

unsigned repo_status(const RepoError& e) noexcept { return e.is_already_claimed() ? 400 : 500; }

// RepoError::PostgresError is a wrapper around the PostgresError of the return type, hence the
// explicit qualification. The pointer leads into e and is valid only as long as e is.
const PostgresError* postgres_of(const RepoError& e) noexcept {
  const RepoError::PostgresError* p = e.get_if<RepoError::PostgresError>();
  return p ? &p->error : nullptr;
}

}  // namespace

// Lifts a repository error out of its store wrapper, so that it is held as kind::Repo. r points
// into e: one branch moves just the inner error, the other the whole of e. The error code is the
// same in either shape, as store_code also asks the repository error.
ErrorKind::ErrorKind(StoreError e) {
  if (StoreError::Repo* r = e.get_if<StoreError::Repo>()) {
    v_ = kind::Repo{std::move(r->error)};
  } else {
    v_ = kind::Store{std::move(e)};
  }
}

// Wrapped errors pass the question inwards; the others answer with a fixed code. Codes are not
// unique: kind::Limit and a Filesize validation failure both give validate-file-size.
std::string_view ErrorKind::error_code() const noexcept {
  return std::visit(
      Overloaded{
          [](const kind::Upload&) { return std::string_view("file-upload-error"); },
          [](const kind::Repo& k) { return k.error.error_code(); },
          [](const kind::OldRepo&) { return std::string_view("old-repo-error"); },
          [](const kind::Io&) { return std::string_view("io-error"); },
          [](const kind::Validation& k) { return validation_code(k.error); },
          [](const kind::Store& k) { return store_code(k.error); },
          [](const kind::Ffmpeg& k) { return ffmpeg_code(k.error); },
          [](const kind::Magick& k) { return magick_code(k.error); },
          [](const kind::Exiftool& k) { return exif_code(k.error); },
          [](const kind::BuildClient&) { return std::string_view("http-client-error"); },
          [](const kind::RequestMiddleware&) { return std::string_view("http-client-error"); },
          [](const kind::Request&) { return std::string_view("http-client-error"); },
          [](const kind::ReadOnly&) { return std::string_view("read-only"); },
          [](const kind::ParsePath&) { return std::string_view("invalid-process-path"); },
          [](const kind::Semaphore&) { return std::string_view("process-semaphore-closed"); },
          [](const kind::Canceled&) { return std::string_view("panic"); },
          [](const kind::NoFiles&) { return std::string_view("validate-no-files"); },
          [](const kind::MissingAlias&) { return std::string_view("alias-not-found"); },
          [](const kind::MissingIdentifier&) { return std::string_view("lost-file"); },
          [](const kind::InvalidToken&) { return std::string_view("invalid-delete-token"); },
          [](const kind::UnsupportedProcessExtension&) {
            return std::string_view("invalid-file-extension");
          },
          [](const kind::Download&) { return std::string_view("download-file-error"); },
          [](const kind::DuplicateAlias&) { return std::string_view("duplicate-alias"); },
          [](const kind::PushJob&) { return std::string_view("push-job"); },
          [](const kind::Range&) { return std::string_view("range-not-satisfiable"); },
          [](const kind::Limit&) { return std::string_view("validate-file-size"); },
          [](const kind::Timeout&) { return std::string_view("stream-too-slow"); },
          [](const kind::FailedExternalValidation&) {
            return std::string_view("failed-external-validation");
          },
          [](const kind::NonPublicAddress&) { return std::string_view("non-public-address"); },
      },
      v_);
}

unsigned ErrorKind::status_code() const noexcept {
  return std::visit(
      Overloaded{
          [](const kind::Upload&) { return 400u; },
          [](const kind::Repo& k) { return repo_status(k.error); },
          [](const kind::OldRepo&) { return 500u; },
          [](const kind::Io&) { return 500u; },
          [](const kind::Validation&) { return 400u; },
          [](const kind::Store& k) {
            // repo_error() gives null when the store failure holds no repository error, and that
            // is 500. Otherwise the repository rule applies: 400 when already claimed, 500 for the
            // rest.
            const RepoError* r = k.error.repo_error();
            return r ? repo_status(*r) : 500u;
          },
          [](const kind::Ffmpeg& k) {
            // Has to come before tool_status, which answers 500 for a store failure of any sort.
            if (const auto* s = k.error.get_if<FfMpegError::Store>(); s && s->error.is_not_found()) {
              return 404u;
            }
            return tool_status(k.error);
          },
          [](const kind::Magick& k) { return tool_status(k.error); },
          [](const kind::Exiftool& k) { return tool_status(k.error); },
          [](const kind::BuildClient&) { return 500u; },
          [](const kind::RequestMiddleware&) { return 500u; },
          [](const kind::Request&) { return 500u; },
          [](const kind::ReadOnly&) { return 400u; },
          // A process path that does not parse is the client's to mend.
          [](const kind::ParsePath&) { return 400u; },
          [](const kind::Semaphore&) { return 500u; },
          [](const kind::Canceled&) { return 500u; },
          [](const kind::NoFiles&) { return 400u; },
          [](const kind::MissingAlias&) { return 404u; },
          [](const kind::MissingIdentifier&) { return 500u; },
          [](const kind::InvalidToken&) { return 403u; },
          [](const kind::UnsupportedProcessExtension&) { return 400u; },
          [](const kind::Download&) { return 500u; },
          [](const kind::DuplicateAlias&) { return 400u; },
          [](const kind::PushJob&) { return 500u; },
          [](const kind::Range&) { return 416u; },
          [](const kind::Limit&) { return 400u; },
          [](const kind::Timeout&) { return 500u; },
          [](const kind::FailedExternalValidation&) { return 400u; },
          [](const kind::NonPublicAddress&) { return 403u; },
      },
      v_);
}

// ---------------------------------------------------------------------------------------
// Error

struct Error::Report {
  // The constructor from a kind fills kind, and from_foreign fills foreign. The report is const
  // once wrapped, so copies of an Error can share it, and pointers into it last as long as one of
  // them holds it.
  std::optional<ErrorKind> kind;
  DynError foreign;
  SpanTrace trace;

  // Gives the head of the cause chain as the common base. A kind is preferred; an empty foreign
  // error gives null, which is rendered as Unknown error.
  const ErrorBase* object() const noexcept {
    if (kind) return &*kind;
    return foreign.empty() ? nullptr : foreign.get();
  }
};

namespace {

// The head is not numbered and its causes count from 0. If A is caused by B and B by C, the text
// is A, a blank line, Caused by:, then 0: B and 1: C on lines of their own. A section with nothing
// to show is left out.
std::string render_debug(const ErrorBase* head, const SpanTrace& trace) {
  if (head == nullptr) return "Unknown error";
  std::string out = head->message();
  const ErrorBase* cur = head->cause();
  if (cur != nullptr) {
    out += "\n\nCaused by:";
    for (int i = 0; cur != nullptr; ++i, cur = cur->cause()) {
      out += "\n   " + std::to_string(i) + ": " + cur->message();
    }
  }
  if (!trace.empty()) {
    out += "\n\nSpan trace:\n";
    out += trace.render();
  }
  return out;
}

const std::string& unknown_text() {
  static const std::string text = "Unknown error";
  return text;
}

}  // namespace

Error::Error(ErrorKind kind, int) {
  // Filled in while still mutable, then passed on as const. Kind and trace must be in place before
  // the last statement, since the constructor called there renders the texts from them right away.
  auto report = std::make_shared<Report>();
  report->kind.emplace(std::move(kind));
  report->trace = SpanTrace::capture();
  *this = Error(std::shared_ptr<const Report>(std::move(report)));
}

// report must not be null, as it is dereferenced to render. The parameter is moved from first, so
// the texts read report_ instead, and report_ has to be declared ahead of them because members
// initialise in declaration order.
Error::Error(std::shared_ptr<const Report> report)
    : report_(std::move(report)),
      debug_(std::make_shared<const std::string>(render_debug(report_->object(), report_->trace))),
      display_(std::make_shared<const std::string>(
          report_->object() ? report_->object()->message() : unknown_text())) {}

// No kind is set, so the error reports unknown-error with status 500, although its messages and
// causes still come from the foreign object.
Error Error::from_foreign(DynError foreign) {
  auto report = std::make_shared<Report>();
  report->foreign = std::move(foreign);
  report->trace = SpanTrace::capture();
  return Error(std::shared_ptr<const Report>(std::move(report)));
}

const ErrorKind* Error::kind() const noexcept {
  if (!report_ || !report_->kind) return nullptr;
  return &*report_->kind;
}

const SpanTrace& Error::span_trace() const noexcept {
  static const SpanTrace empty;
  return report_ ? report_->trace : empty;
}

std::string_view Error::error_code() const noexcept {
  const ErrorKind* k = kind();
  return k ? k->error_code() : std::string_view("unknown-error");
}

unsigned Error::status_code() const noexcept {
  const ErrorKind* k = kind();
  return k ? k->status_code() : 500u;
}

// Falls back to the Error itself when nothing is wrapped. The vex:: prefix is needed because this
// member hides the free function of the same name.
const ErrorBase& Error::root_cause() const noexcept {
  const ErrorBase* head = report_ ? report_->object() : nullptr;
  return head ? vex::root_cause(*head) : *this;
}

// The client gets public_message() of the error that public_cause returns, not the root cause text
// that error_response puts in detail. Without a head the text is Unknown error.
std::string Error::client_message() const {
  const ErrorBase* head = report_ ? report_->object() : nullptr;
  return head ? public_cause(*head).public_message() : message();
}

ErrorResponse Error::error_response() const {
  ErrorResponse r;
  // Set outside the try, so the fallback body still goes out with the status of the actual error.
  r.status = status_code();
  try {
    r.detail = root_cause().message();
    // Written by hand so that "code" comes first; dump() escapes and checks the texts.
    std::string body = R"({"code":)";
    body += nlohmann::json(std::string(error_code())).dump();
    body += R"(,"msg":)";
    body += nlohmann::json(client_message()).dump();
    body += '}';
    // dump() throws on text that is not valid UTF-8. The body is stored only once complete, so a
    // throw on the way leaves no partial JSON object and the handler supplies a whole one.
    r.body = std::move(body);
  } catch (const std::exception&) {
    r.body = R"({"msg":"Request failed","code":"unknown-error"})";
  }
  return r;
}

namespace {
// The PostgreSQL failure of a repository error, directly or inside a store's.
const PostgresError* postgres_in(const ErrorKind* k) noexcept {
  if (k == nullptr) return nullptr;
  // Two routes lead to the same failure: a repository error held directly, or one still inside a
  // store error. Searching both means the checks below do not depend on how the error was wrapped.
  if (const kind::Repo* r = k->get_if<kind::Repo>()) return postgres_of(r->error);
  if (const kind::Store* s = k->get_if<kind::Store>()) {
    if (const RepoError* r = s->error.repo_error()) return postgres_of(*r);
  }
  return nullptr;
}
}  // namespace

bool Error::is_db_connection_error() const noexcept {
  const PostgresError* pg = postgres_in(kind());
  return pg != nullptr && pg->is_connection_lost();
}

bool Error::is_db_unreachable() const noexcept {
  const PostgresError* pg = postgres_in(kind());
  if (pg == nullptr) return false;
  const PostgresError::Pool* pool = pg->get_if<PostgresError::Pool>();
  // Wider than is_db_connection_error: a database timeout counts too, as does a pool error whose
  // reason is Timeout. A pool error with another reason does not count by itself. The null test on
  // pool must precede its use.
  return pg->is_connection_lost() || pg->get_if<PostgresError::DbTimeout>() != nullptr ||
         (pool != nullptr && pool->error.reason() == PostgresPoolError::Reason::Timeout);
}

std::string Error::message() const { return display_ ? *display_ : unknown_text(); }

const ErrorBase* Error::cause() const {
  const ErrorBase* head = report_ ? report_->object() : nullptr;
  // Error stands in for its head and gives the head's message as its own, so the chain goes on
  // from the head's cause. Returning the head would list the same message twice in a walk like the
  // one in render_debug.
  return head ? head->cause() : nullptr;
}

std::string Error::log_form() const { return debug_ ? *debug_ : unknown_text(); }

const std::string& Error::display_text() const noexcept { return display_ ? *display_ : unknown_text(); }

const std::string& Error::debug_text() const noexcept { return debug_ ? *debug_ : unknown_text(); }

// A constant answer: status 401 and a fixed body already in JSON, with nothing taken from the
// error object.
ErrorResponse ApiError::error_response() const {
  return ErrorResponse{401, "application/json", R"({"code":"invalid-api-token","msg":"Invalid API Key"})"};
}

}  // namespace vex
