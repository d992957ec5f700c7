// IoError: the service's I/O error value.
//
// Its message is the operating system's text for the errno in the usual shape
// "No such file or directory (os error 2)", or a fixed text for errors the service makes
// itself ("background task failed", "write zero"). It never carries a file path: root-cause
// messages reach HTTP clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error_base.h"

namespace vex {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  FileTooLarge,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// The kind's name as log forms show it ("NotFound").
std::string_view io_error_kind_name(IoErrorKind kind) noexcept;

class IoError final : public ErrorBase {
 public:
  // An error of kind Other with the text "other error".
  IoError() = default;

  // From an errno value; the kind follows from the errno.
  static IoError from_errno(int err);
  // From the current errno.
  static IoError last_os_error();
  // From a std::error_code: system and generic categories map as errno values, any other
  // category keeps its message with the kind Other.
  static IoError from_error_code(const std::error_code& ec);
  // An error the service makes itself, with a fixed text that must hold no path.
  static IoError custom(IoErrorKind kind, std::string text);
  // Kind Other with the text, e.g. "background task failed".
  static IoError other(std::string text) { return custom(IoErrorKind::Other, std::move(text)); }
  // A write that could not make progress.
  static IoError write_zero() { return custom(IoErrorKind::WriteZero, "write zero"); }

  IoErrorKind kind() const noexcept { return kind_; }
  bool is_not_found() const noexcept { return kind_ == IoErrorKind::NotFound; }
  // The errno this error came from, 0 for errors made by the service.
  int raw_os_error() const noexcept { return errno_; }

  std::string message() const override;
  std::string log_form() const override;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  int errno_ = 0;
  std::string text_;
};

}  // namespace vex
