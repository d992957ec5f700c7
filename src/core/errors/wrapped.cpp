/*
 * Maps repository errors to stable code strings and sorts lower-level errors into the variants of
 * the wrapping enumerations. The code lookup first visits the RepoError, then the backend error
 * inside it. The conversions single out "not found" and "the tool ended with a bad status", and
 * pass other errors on under a general variant.
 */
#include "core/errors/wrapped.h"

namespace vex {

namespace {

// The lambdas return plain literals of one type, as std::visit requires, and the result becomes a
// view of static text.
std::string_view glisk_code(const ::vex::GliskError& e) noexcept {
  using G = ::vex::GliskError;
  return std::visit(Overloaded{
                        [](const G::Glisk&) { return "glisk-error"; },
                        [](const G::Details&) { return "extract-details"; },
                        [](const G::UploadResult&) { return "extract-upload-result"; },
                        [](const G::VariantKey&) { return "glisk-error"; },
                        [](const G::Utf8&) { return "glisk-error"; },
                        [](const G::Job&) { return "extract-job"; },
                        [](const G::Panic&) { return "panic"; },
                        [](const G::Conflict&) { return "conflicted-record"; },
                    },
                    e.variant());
}

// Only the two deserialize variants get codes of their own, matching those glisk_code gives for
// details and upload results.
std::string_view postgres_code(const ::vex::PostgresError& e) noexcept {
  using P = ::vex::PostgresError;
  return std::visit(Overloaded{
                        [](const P::Pool&) { return "postgres-error"; },
                        [](const P::Database&) { return "postgres-error"; },
                        [](const P::Hex&) { return "postgres-error"; },
                        [](const P::SerializeDetails&) { return "postgres-error"; },
                        [](const P::DeserializeDetails&) { return "extract-details"; },
                        [](const P::SerializeUploadResult&) { return "postgres-error"; },
                        [](const P::DeserializeUploadResult&) { return "extract-upload-result"; },
                        [](const P::DbTimeout&) { return "postgres-error"; },
                    },
                    e.variant());
}

}  // namespace

// All branches must return the same type, so the literals are wrapped in string_view to match the
// two helpers.
std::string_view RepoError::error_code() const noexcept {
  return std::visit(Overloaded{
                        [](const GliskError& g) { return glisk_code(g.error); },
                        [](const PostgresError& p) { return postgres_code(p.error); },
                        [](const AlreadyClaimed&) { return std::string_view("already-claimed"); },
                        [](const Canceled&) { return std::string_view("panic"); },
                    },
                    v_);
}

// The not-found branch copies out the IoError and drops the FileError layer around it.
StoreError StoreError::from_file_error(FileError e) {
  if (const FileError::Io* io = e.get_if<FileError::Io>(); io && io->error.is_not_found()) {
    return StoreError(FileNotFound{io->error});
  }
  return StoreError(FileStore{std::move(e)});
}

// The status is read through a pointer into e before e is moved. A 404 becomes ObjectNotFound, a
// 403 ObjectStore.
StoreError StoreError::from_object_error(ObjectError e) {
  if (const ObjectError::Status* s = e.get_if<ObjectError::Status>(); s && s->status == 404) {
    return StoreError(ObjectNotFound{std::move(e)});
  }
  return StoreError(ObjectStore{std::move(e)});
}

// A timeout or a missing command stays a Process error, because it says nothing about the media
// file.
FfMpegError FfMpegError::from_process_error(ProcessError e) {
  if (e.is<ProcessError::Status>()) return FfMpegError(CommandFailed{std::move(e)});
  return FfMpegError(Process{std::move(e)});
}

MagickError MagickError::from_process_error(ProcessError e) {
  if (e.is<ProcessError::Status>()) return MagickError(CommandFailed{std::move(e)});
  return MagickError(Process{std::move(e)});
}

}  // namespace vex
