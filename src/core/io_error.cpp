/*
 * Builds I/O error values from errno numbers, std::error_code or fixed texts, and words them for
 * messages and logs. An error holds either a nonzero errno_ or a text_, and errno_ decides which
 * of the two message and log_form use. The kind is worked out once, when the error is made, so
 * callers can branch on it without knowing errno numbers.
 */
#include "core/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vex {

namespace {

// Several errno values may share one kind, so the number cannot be recovered from the kind;
// from_errno stores both. No errno maps to InvalidData, WriteZero or UnexpectedEof, which have to
// come in through custom.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so a case of its own would be a duplicate
    // label and fail to compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind lacks a name.
  return "Other";
}

// With err 0 the result is the same as a default IoError: kind Other, message "other error".
IoError IoError::from_errno(int err) {
  IoError e;
  e.kind_ = kind_of_errno(err);
  e.errno_ = err;
  return e;
}

// Call this straight after the failed operation, since any library call in between may overwrite
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::from_error_code(const std::error_code& ec) {
  // Under POSIX both categories carry errno numbers. A value from another category has its own
  // numbering and would pick a wrong kind and text, so only its message is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(IoErrorKind::Other, ec.message());
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

std::string IoError::message() const {
  if (errno_ != 0) {
    // strerrordesc_np is thread-safe and locale-independent, unlike strerror.
    const char* desc = strerrordesc_np(errno_);
    // The lookup gives null for a number the C library does not know: 9999 reads "Unknown error
    // 9999 (os error 9999)".
    if (desc == nullptr) return fmt::format("Unknown error {} (os error {})", errno_, errno_);
    return fmt::format("{} (os error {})", desc, errno_);
  }
  if (text_.empty()) return "other error";
  return text_;
}

std::string IoError::log_form() const {
  if (errno_ != 0) {
    const char* desc = strerrordesc_np(errno_);
    // The number has its own field here, so the text goes in without the "(os error n)" ending:
    // code 13 gives kind PermissionDenied and message "Permission denied".
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", errno_,
                       io_error_kind_name(kind_), desc ? desc : "Unknown error");
  }
  // Goes through message() so that an empty text_ shows as "other error" here too.
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", io_error_kind_name(kind_), message());
}

}  // namespace vex
