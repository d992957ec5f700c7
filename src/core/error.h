// Error: the service error. Every fallible operation ends in it at the latest at the HTTP
// boundary or in a job. It holds an ErrorKind (everything that can go wrong, a closed list)
// with the span trace captured when it was made, and derives from the kind a stable error
// code, an HTTP status and the JSON error body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error_base.h"
#include "core/errors/dyn_error.h"
#include "core/errors/form_error.h"
#include "core/errors/stream_error.h"
#include "core/errors/validation_error.h"
#include "core/errors/variant_error.h"
#include "core/errors/wrapped.h"
#include "core/http_status.h"
#include "core/io_error.h"
#include "core/span_trace.h"

namespace vex {


// One struct per kind, in declaration order. A kind that carries an error holds it in
// `error`, and that error is the kind's cause.
namespace kind {
#define VEX_KIND_CARRYING(Name, Carried, text)       \
  struct Name {                                      \
    static constexpr std::string_view name = #Name;  \
    static constexpr std::string_view msg = text;    \
    Carried error;                                   \
  };
#define VEX_KIND_EMPTY(Name, text)                   \
  struct Name {                                      \
    static constexpr std::string_view name = #Name;  \
    static constexpr std::string_view msg = text;    \
  };
VEX_KIND_CARRYING(Upload, FormError, "Couldn't upload file")
VEX_KIND_CARRYING(Repo, RepoError, "Error in DB")
VEX_KIND_CARRYING(OldRepo, repo_04::GliskError, "Error in old repo")
VEX_KIND_CARRYING(Io, IoError, "Error interacting with filesystem")
VEX_KIND_CARRYING(Validation, ValidationError, "Error validating upload")
VEX_KIND_CARRYING(Store, StoreError, "Error in store")
VEX_KIND_CARRYING(Ffmpeg, FfMpegError, "Error in ffmpeg")
VEX_KIND_CARRYING(Magick, MagickError, "Error in imagemagick")
VEX_KIND_CARRYING(Exiftool, ExifError, "Error in exiftool")
VEX_KIND_CARRYING(BuildClient, DynError, "Failed to build the outgoing HTTP client")
VEX_KIND_CARRYING(RequestMiddleware, DynError, "Error making request")
VEX_KIND_CARRYING(Request, DynError, "Error in request response")
VEX_KIND_EMPTY(ReadOnly, "vexilo is in read-only mode")
VEX_KIND_EMPTY(ParsePath, "Provided process path is invalid")
VEX_KIND_EMPTY(Semaphore, "Failed to acquire the semaphore")
VEX_KIND_EMPTY(Canceled, "Panic in blocking operation")
VEX_KIND_EMPTY(NoFiles, "No files present in upload")
VEX_KIND_EMPTY(MissingAlias, "Requested a file that doesn't exist")
VEX_KIND_EMPTY(MissingIdentifier, "Requested a file that vexilo lost track of")
VEX_KIND_EMPTY(InvalidToken, "Provided token did not match expected token")
VEX_KIND_EMPTY(UnsupportedProcessExtension, "Process endpoint was called with invalid extension")
// An unsuccessful download, with the status the remote server answered.
struct Download {
  static constexpr std::string_view name = "Download";
  unsigned status = 0;
  std::string message() const;
  std::string fields() const { return std::to_string(status); }
};
VEX_KIND_EMPTY(DuplicateAlias, "Tried to save an image with an already-taken name")
VEX_KIND_CARRYING(PushJob, DynError, "Failed to serialize job")
VEX_KIND_EMPTY(Range, "Range header not satisfiable")
VEX_KIND_CARRYING(Limit, LimitError, "Hit limit")
VEX_KIND_CARRYING(Timeout, TimeoutError, "Response timeout")
VEX_KIND_EMPTY(FailedExternalValidation, "Failed external validation")
// A client-named URL led to an address the service does not connect to (its own host or
// private network); carries the client's refusal.
VEX_KIND_CARRYING(NonPublicAddress, DynError, "Refused to connect to a non-public address")
#undef VEX_KIND_CARRYING
#undef VEX_KIND_EMPTY
}  // namespace kind

class ErrorKind final
    : public VariantError<kind::Upload, kind::Repo, kind::OldRepo, kind::Io, kind::Validation,
                          kind::Store, kind::Ffmpeg, kind::Magick, kind::Exiftool,
                          kind::BuildClient, kind::RequestMiddleware, kind::Request,
                          kind::ReadOnly, kind::ParsePath, kind::Semaphore, kind::Canceled,
                          kind::NoFiles, kind::MissingAlias, kind::MissingIdentifier,
                          kind::InvalidToken, kind::UnsupportedProcessExtension,
                          kind::Download, kind::DuplicateAlias, kind::PushJob, kind::Range,
                          kind::Limit, kind::Timeout, kind::FailedExternalValidation,
                          kind::NonPublicAddress> {
 public:
  using VariantError::VariantError;

  // The conversions from the source errors.
  ErrorKind(FormError e) : VariantError(kind::Upload{std::move(e)}) {}
  ErrorKind(RepoError e) : VariantError(kind::Repo{std::move(e)}) {}
  ErrorKind(repo_04::GliskError e) : VariantError(kind::OldRepo{std::move(e)}) {}
  ErrorKind(IoError e) : VariantError(kind::Io{std::move(e)}) {}
  ErrorKind(ValidationError e) : VariantError(kind::Validation{std::move(e)}) {}
  // A store error that carries a repository error is a repository error.
  ErrorKind(StoreError e);
  ErrorKind(FfMpegError e) : VariantError(kind::Ffmpeg{std::move(e)}) {}
  ErrorKind(MagickError e) : VariantError(kind::Magick{std::move(e)}) {}
  ErrorKind(ExifError e) : VariantError(kind::Exiftool{std::move(e)}) {}
  ErrorKind(LimitError e) : VariantError(kind::Limit{std::move(e)}) {}
  ErrorKind(TimeoutError e) : VariantError(kind::Timeout{std::move(e)}) {}
  // The convenience conversions of the neighbouring enumerations.
  ErrorKind(GliskError e) : ErrorKind(RepoError(std::move(e))) {}
  ErrorKind(PostgresError e) : ErrorKind(RepoError(std::move(e))) {}
  ErrorKind(FileError e) : ErrorKind(StoreError(std::move(e))) {}
  ErrorKind(ObjectError e) : ErrorKind(StoreError(std::move(e))) {}

  std::string_view error_code() const noexcept;
  unsigned status_code() const noexcept;
};

// What the HTTP layer sends for an error: status, Content-Type and body.
struct ErrorResponse {
  unsigned status = 500;
  std::string_view content_type = "application/json";
  std::string body;
  // The root cause's message, for the log line of the failure: unlike the body it may name a
  // backend's host, port, path or bucket.
  std::string detail;
};

class Error final : public ErrorBase {
 public:
  // Unknown error: no kind, code "unknown-error", status 500.
  Error() = default;

  // Wraps the source in its kind, captures the span trace and renders both texts.
  template <class Source>
    requires(std::is_constructible_v<ErrorKind, Source &&> &&
             !std::is_same_v<std::decay_t<Source>, Error>)
  Error(Source&& source) : Error(ErrorKind(std::forward<Source>(source)), 0) {}

  // An error that holds no kind, from a facility outside the kind list.
  static Error from_foreign(DynError foreign);

  // The kind, null for an error without one.
  const ErrorKind* kind() const noexcept;
  const SpanTrace& span_trace() const noexcept;

  std::string_view error_code() const noexcept;
  unsigned status_code() const noexcept;
  ErrorResponse error_response() const;
  // The innermost error of the chain that starts at the kind.
  const ErrorBase& root_cause() const noexcept;
  // The "msg" of the error body: the root cause's message, or the fixed text of the first
  // backend failure (database or store) on the way to it.
  std::string client_message() const;
  // True when the error is a lost PostgreSQL connection (directly or inside a store error).
  bool is_db_connection_error() const noexcept;
  // The database did not answer: the connection was lost, or a statement or the wait for a
  // connection timed out. A change timed out so was not made (the server is bound by the
  // same limit), so the step may be tried again.
  bool is_db_unreachable() const noexcept;

  // The display text: the kind's message alone.
  std::string message() const override;
  const ErrorBase* cause() const override;
  // The debug text: the kind's message, the chain of causes and the span trace.
  std::string log_form() const override;
  const std::string& display_text() const noexcept;
  const std::string& debug_text() const noexcept;

 private:
  struct Report;
  Error(ErrorKind kind, int);
  explicit Error(std::shared_ptr<const Report> report);

  std::shared_ptr<const Report> report_;
  std::shared_ptr<const std::string> debug_;
  std::shared_ptr<const std::string> display_;
};

// The error of the internal-API token check.
class ApiError final : public ErrorBase {
 public:
  std::string message() const override { return "Invalid API Key"; }
  std::string log_form() const override { return "ApiError"; }
  ErrorResponse error_response() const;
};

}  // namespace vex
