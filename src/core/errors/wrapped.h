// The error enumerations that the service error wraps: RepoError, StoreError, FfMpegError,
// MagickError and ExifError. Their codes are looked up where the service error's code is
// computed (core/error.h); RepoError and ObjectError also answer their own.
#pragma once

#include <string_view>

#include "core/errors/discover_error.h"
#include "core/errors/dyn_error.h"
#include "core/errors/file_error.h"
#include "core/errors/glisk_error.h"
#include "core/errors/object_error.h"
#include "core/errors/postgres_error.h"
#include "core/errors/process_error.h"
#include "core/errors/repo04_error.h"
#include "core/errors/variant_error.h"
#include "core/io_error.h"

namespace vex {

// ---------------------------------------------------------------------------------------
// RepoError: the error of every repository operation.

namespace repo_err {
// The error member needs its leading ::vex:: because inside this struct the plain name GliskError
// means the struct itself.
struct GliskError {
  static constexpr std::string_view name = "GliskError";
  static constexpr std::string_view msg = "Error in glisk";
  ::vex::GliskError error;
};
// Wraps the whole PostgresError, so callers can reach is_connection_lost() through the error
// member.
struct PostgresError {
  static constexpr std::string_view name = "PostgresError";
  static constexpr std::string_view msg = "Error in postgres";
  ::vex::PostgresError error;
};
// Carries nothing, so it has no cause. It tells of a state of the upload rather than a backend
// failure, and is_already_claimed() tests for it.
struct AlreadyClaimed {
  static constexpr std::string_view name = "AlreadyClaimed";
  static constexpr std::string_view msg = "Upload was already claimed";
};
// Its code is "panic", the same as that of a Panic inside the glisk error, so the code alone does
// not tell the two apart.
struct Canceled {
  static constexpr std::string_view name = "Canceled";
  static constexpr std::string_view msg = "Panic in blocking operation";
};
}  // namespace repo_err

// The aliases hide the namespace-level errors of the same name: RepoError::GliskError is the
// wrapper struct, ::vex::GliskError the error it carries.
class RepoError final : public VariantError<repo_err::GliskError, repo_err::PostgresError,
                                            repo_err::AlreadyClaimed, repo_err::Canceled> {
 public:
  using GliskError = repo_err::GliskError;
  using PostgresError = repo_err::PostgresError;
  using AlreadyClaimed = repo_err::AlreadyClaimed;
  using Canceled = repo_err::Canceled;
  using VariantError::VariantError;

  // The inherited constructor accepts only the wrapper structs. These two overloads are implicit,
  // so a function returning RepoError can return a backend error directly.
  RepoError(::vex::GliskError e) : VariantError(GliskError{std::move(e)}) {}
  RepoError(::vex::PostgresError e) : VariantError(PostgresError{std::move(e)}) {}

  // The view points to static text and stays valid after the error is destroyed.
  std::string_view error_code() const noexcept;
  bool is_already_claimed() const noexcept { return is<AlreadyClaimed>(); }
};

// ---------------------------------------------------------------------------------------
// StoreError: the error of every store operation.

namespace store_err {
// Building this variant directly skips the not-found check. Convert from a FileError instead, so
// that a missing file becomes FileNotFound.
struct FileStore {
  static constexpr std::string_view name = "FileStore";
  static constexpr std::string_view msg = "Error in file store";
  FileError error;
};
// Holds object store failures other than a 404 when built by conversion, for example a 403, a 500
// or a failed request.
struct ObjectStore {
  static constexpr std::string_view name = "ObjectStore";
  static constexpr std::string_view msg = "Error in object store";
  ObjectError error;
};
// The only variant whose payload repo_error() returns.
struct Repo {
  static constexpr std::string_view name = "Repo";
  static constexpr std::string_view msg = "Error in DB";
  RepoError error;
};
// Carries the error of the repo_04 namespace, a different type from ::vex::GliskError. No
// converting constructor takes it, so callers must build this struct by name.
struct Repo04 {
  static constexpr std::string_view name = "Repo04";
  static constexpr std::string_view msg = "Error in 0.4 DB";
  repo_04::GliskError error;
};
// FileNotFound carries an IoError too, and StoreError has no constructor from IoError, so the
// caller has to name the variant it means.
struct ReadStream {
  static constexpr std::string_view name = "ReadStream";
  static constexpr std::string_view msg = "Error reading bytes stream";
  IoError error;
};
// Holds the bare IoError taken out of the FileError, so the log form reads FileNotFound(...) with
// no FileError level between.
struct FileNotFound {
  static constexpr std::string_view name = "FileNotFound";
  static constexpr std::string_view msg = "Requested file is not found";
  IoError error;
};
// Keeps the complete ObjectError, with the response body in its Status. That body is still in the
// log form, although ObjectError::public_message() leaves it out.
struct ObjectNotFound {
  static constexpr std::string_view name = "ObjectNotFound";
  static constexpr std::string_view msg = "Requested object is not found";
  ObjectError error;
};
}  // namespace store_err

// Two variants mean "not found", one for each kind of store. Use is_not_found() rather than
// testing one of them, or the other store's missing items are treated as failures.
class StoreError final
    : public VariantError<store_err::FileStore, store_err::ObjectStore, store_err::Repo,
                          store_err::Repo04, store_err::ReadStream, store_err::FileNotFound,
                          store_err::ObjectNotFound> {
 public:
  using FileStore = store_err::FileStore;
  using ObjectStore = store_err::ObjectStore;
  using Repo = store_err::Repo;
  using Repo04 = store_err::Repo04;
  using ReadStream = store_err::ReadStream;
  using FileNotFound = store_err::FileNotFound;
  using ObjectNotFound = store_err::ObjectNotFound;
  using VariantError::VariantError;

  // FileNotFound for an Io error of kind not-found, FileStore for every other FileError.
  static StoreError from_file_error(FileError e);
  // ObjectNotFound for a Status error with 404, ObjectStore for every other ObjectError.
  static StoreError from_object_error(ObjectError e);
  // Does no sorting: an already claimed upload also ends up in Repo, and callers look inside with
  // repo_error().
  static StoreError from_repo_error(RepoError e) { return StoreError(Repo{std::move(e)}); }

  // These implicit constructors go through the factories, so returning a FileError or ObjectError
  // as a StoreError also sorts it. There is no recursion, because the factories pass wrapper
  // structs, which select the inherited constructor.
  StoreError(FileError e) : StoreError(from_file_error(std::move(e))) {}
  StoreError(ObjectError e) : StoreError(from_object_error(std::move(e))) {}
  StoreError(RepoError e) : StoreError(from_repo_error(std::move(e))) {}

  bool is_not_found() const noexcept { return is<FileNotFound>() || is<ObjectNotFound>(); }
  // The carried repository error, when this is the Repo variant.
  const RepoError* repo_error() const noexcept {
    // Null for the other variants, Repo04 included. The pointer refers into this StoreError and
    // must not be used after it is destroyed or assigned to.
    const Repo* r = get_if<Repo>();
    return r ? &r->error : nullptr;
  }
};

// ---------------------------------------------------------------------------------------
// FfMpegError: an ffmpeg or ffprobe run, or the temporary files it reads and writes.

namespace ffmpeg_err {
// For runs that gave no verdict on the input, such as a timeout or a missing command. The
// ProcessError is the cause here, unlike in CommandFailed.
struct Process {
  static constexpr std::string_view name = "Process";
  static constexpr std::string_view msg = "Error in ffmpeg process";
  ProcessError error;
};
// Read, Write and the open, create and close variants carry the same IoError type, so only the
// variant tells which step failed.
struct Read {
  static constexpr std::string_view name = "Read";
  static constexpr std::string_view msg = "Error reading output";
  IoError error;
};
struct Write {
  static constexpr std::string_view name = "Write";
  static constexpr std::string_view msg = "Error writing bytes";
  IoError error;
};
// Carries the JSON reader's error.
struct Json {
  // An empty DynError gives no cause, but the log form still adds the parentheses after Json.
  static constexpr std::string_view name = "Json";
  static constexpr std::string_view msg = "Invalid output format";
  DynError error;
};
// CreateDir and ReadFile carry a FileError, while OpenFile, CreateFile and CloseFile carry a plain
// IoError.
struct CreateDir {
  static constexpr std::string_view name = "CreateDir";
  static constexpr std::string_view msg = "Error creating parent directory";
  FileError error;
};
struct ReadFile {
  static constexpr std::string_view name = "ReadFile";
  static constexpr std::string_view msg = "Error reading file to stream";
  FileError error;
};
struct OpenFile {
  static constexpr std::string_view name = "OpenFile";
  static constexpr std::string_view msg = "Error opening file";
  IoError error;
};
struct CreateFile {
  static constexpr std::string_view name = "CreateFile";
  static constexpr std::string_view msg = "Error creating file";
  IoError error;
};
struct CloseFile {
  static constexpr std::string_view name = "CloseFile";
  static constexpr std::string_view msg = "Error closing file";
  IoError error;
};
// Adds a level to the cause chain: a lost database can appear as FfMpegError, StoreError,
// RepoError, PostgresError. StoreError must be defined above this struct because it is held by
// value.
struct Store {
  static constexpr std::string_view name = "Store";
  static constexpr std::string_view msg = "Error in store";
  StoreError error;
};
// The tool ran and rejected the input; the process error is kept but is not a cause.
struct CommandFailed {
  static constexpr std::string_view name = "CommandFailed";
  static constexpr std::string_view msg = "Invalid media file provided";
  // variant_cause checks only that this member exists and does not read its value, so false would
  // hide the cause as well. The log form ignores it: CommandFailed(Status("ffprobe", exit status:
  // 1)).
  static constexpr bool no_cause = true;
  ProcessError error;
};
}  // namespace ffmpeg_err

// from_process_error is the one place that chooses between Process and CommandFailed. Since both
// hold a ProcessError, building either by hand skips that choice.
class FfMpegError final
    : public VariantError<ffmpeg_err::Process, ffmpeg_err::Read, ffmpeg_err::Write,
                          ffmpeg_err::Json, ffmpeg_err::CreateDir, ffmpeg_err::ReadFile,
                          ffmpeg_err::OpenFile, ffmpeg_err::CreateFile, ffmpeg_err::CloseFile,
                          ffmpeg_err::Store, ffmpeg_err::CommandFailed> {
 public:
  using Process = ffmpeg_err::Process;
  using Read = ffmpeg_err::Read;
  using Write = ffmpeg_err::Write;
  using Json = ffmpeg_err::Json;
  using CreateDir = ffmpeg_err::CreateDir;
  using ReadFile = ffmpeg_err::ReadFile;
  using OpenFile = ffmpeg_err::OpenFile;
  using CreateFile = ffmpeg_err::CreateFile;
  using CloseFile = ffmpeg_err::CloseFile;
  using Store = ffmpeg_err::Store;
  using CommandFailed = ffmpeg_err::CommandFailed;
  using VariantError::VariantError;

  // Status becomes CommandFailed, every other process error Process.
  static FfMpegError from_process_error(ProcessError e);
};

// ---------------------------------------------------------------------------------------
// MagickError: a magick run, or the temporary files it reads and writes.

namespace magick_err {
// Same split as in ffmpeg_err: the run itself failed, and the ProcessError below says how.
struct Process {
  static constexpr std::string_view name = "Process";
  static constexpr std::string_view msg = "Error in imagemagick process";
  ProcessError error;
};
// A separate type from ffmpeg_err::Store despite the same name and text. The VariantError
// constructor compares exact types, so one does not convert to the other's enumeration.
struct Store {
  static constexpr std::string_view name = "Store";
  static constexpr std::string_view msg = "Error in store";
  StoreError error;
};
struct Json {
  static constexpr std::string_view name = "Json";
  static constexpr std::string_view msg = "Invalid output format";
  DynError error;
};
// Read and Write share a payload type, so the variant is what records the direction of the failed
// transfer.
struct Read {
  static constexpr std::string_view name = "Read";
  static constexpr std::string_view msg = "Error reading bytes";
  IoError error;
};
struct Write {
  static constexpr std::string_view name = "Write";
  static constexpr std::string_view msg = "Error writing bytes";
  IoError error;
};
struct CreateFile {
  static constexpr std::string_view name = "CreateFile";
  static constexpr std::string_view msg = "Error creating file";
  IoError error;
};
// Differs from CreateTemporaryDirectory in payload as well as text: this one holds a FileError,
// that one an IoError.
struct CreateDir {
  static constexpr std::string_view name = "CreateDir";
  static constexpr std::string_view msg = "Error creating directory";
  FileError error;
};
struct CreateTemporaryDirectory {
  static constexpr std::string_view name = "CreateTemporaryDirectory";
  static constexpr std::string_view msg = "Error creating temporary directory";
  IoError error;
};
struct CloseFile {
  static constexpr std::string_view name = "CloseFile";
  static constexpr std::string_view msg = "Error closing file";
  IoError error;
};
// Nests the error of metadata discovery, so its message becomes the next entry in the cause chain.
struct Discover {
  static constexpr std::string_view name = "Discover";
  static constexpr std::string_view msg = "Error in metadata discovery";
  DiscoverError error;
};
struct CommandFailed {
  static constexpr std::string_view name = "CommandFailed";
  static constexpr std::string_view msg = "Invalid media file provided";
  // Ends the cause chain at "Invalid media file provided", the same text as for ffmpeg and
  // exiftool, so the message does not show which tool refused the file.
  static constexpr bool no_cause = true;
  ProcessError error;
};
// Has no payload: there is no lower error to report, so the cause is null and the log form is just
// Empty.
struct Empty {
  static constexpr std::string_view name = "Empty";
  static constexpr std::string_view msg = "Command output is empty";
};
}  // namespace magick_err

// A default-constructed MagickError holds Process, the first alternative. New variants added at
// the end leave the existing index() values as they are.
class MagickError final
    : public VariantError<magick_err::Process, magick_err::Store, magick_err::Json,
                          magick_err::Read, magick_err::Write, magick_err::CreateFile,
                          magick_err::CreateDir, magick_err::CreateTemporaryDirectory,
                          magick_err::CloseFile, magick_err::Discover,
                          magick_err::CommandFailed, magick_err::Empty> {
 public:
  using Process = magick_err::Process;
  using Store = magick_err::Store;
  using Json = magick_err::Json;
  using Read = magick_err::Read;
  using Write = magick_err::Write;
  using CreateFile = magick_err::CreateFile;
  using CreateDir = magick_err::CreateDir;
  using CreateTemporaryDirectory = magick_err::CreateTemporaryDirectory;
  using CloseFile = magick_err::CloseFile;
  using Discover = magick_err::Discover;
  using CommandFailed = magick_err::CommandFailed;
  using Empty = magick_err::Empty;
  using VariantError::VariantError;

  // Status becomes CommandFailed, every other process error Process.
  static MagickError from_process_error(ProcessError e);
};

// ---------------------------------------------------------------------------------------
// ExifError: an exiftool run.

namespace exif_err {
// Both this and CommandFailed hold a ProcessError, but only this one exposes it as the cause.
struct Process {
  static constexpr std::string_view name = "Process";
  static constexpr std::string_view msg = "Error in process";
  ProcessError error;
};
struct Read {
  static constexpr std::string_view name = "Read";
  static constexpr std::string_view msg = "Error reading process output";
  IoError error;
};
struct CommandFailed {
  static constexpr std::string_view name = "CommandFailed";
  static constexpr std::string_view msg = "Invalid media file provided";
  // Hides the tool's exit status from the cause chain while the error member still keeps it for
  // the log form.
  static constexpr bool no_cause = true;
  ProcessError error;
};
}  // namespace exif_err

// There is no from_process_error here, so code that builds an ExifError picks the variant itself:
// CommandFailed for ProcessError::Status, to agree with the two enumerations above, and Process
// otherwise.
class ExifError final
    : public VariantError<exif_err::Process, exif_err::Read, exif_err::CommandFailed> {
 public:
  using Process = exif_err::Process;
  using Read = exif_err::Read;
  using CommandFailed = exif_err::CommandFailed;
  using VariantError::VariantError;
};

}  // namespace vex
