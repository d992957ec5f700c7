// glisk engine errors: `Error` with the variants CollectionNotFound, Unsupported,
// ReportableBug, Io and Corruption{at}, their exact display and debug texts, and
// the copy rule (a copied Io keeps kind and text, loses the OS error number).
// `IoError` is the operating-system I/O error it wraps.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/ivec.h"
#include "core/types.h"

namespace glisk {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

class IoError {
 public:
  IoError() = default;
  IoError(IoKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // From an errno value; the text is the system's, followed by " (os error N)".
  static IoError from_errno(int err);
  static IoError last_os_error();

  IoKind kind() const { return kind_; }
  int raw_os_error() const { return errno_; }
  std::string text() const;

  // A new error of the same kind whose message is this error's display text.
  IoError copy_without_errno() const { return IoError(kind_, text()); }

  void fmt_display(std::string& out) const { out += text(); }
  void fmt_debug(std::string& out) const;

 private:
  IoKind kind_ = IoKind::Other;
  std::string message_;
  int errno_ = 0;
};

std::string_view io_kind_name(IoKind k);

class Error {
 public:
  enum class Kind { CollectionNotFound, Unsupported, ReportableBug, Io, Corruption };

  static Error collection_not_found(IVec name);
  static Error unsupported(std::string message);
  static Error reportable_bug(std::string message);
  static Error io(IoError e);
  static Error corruption(std::optional<DiskPointer> at = std::nullopt);
  // Damage found where the engine knows what should be: `where` names the file and the
  // offset and what was expected there. It follows the usual text after a colon.
  static Error corruption_found(std::string where, std::optional<DiskPointer> at = std::nullopt);

  // Copying an Error follows the engine's clone rule (see Io above); moving keeps all.
  Error(const Error& o);
  Error& operator=(const Error& o);
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  Kind kind() const { return kind_; }
  bool is_io() const { return kind_ == Kind::Io; }
  bool is_corruption() const { return kind_ == Kind::Corruption; }
  bool is_unsupported() const { return kind_ == Kind::Unsupported; }
  const std::string& message() const { return message_; }
  const IVec& name() const { return name_; }
  const IoError& io_error() const { return io_; }
  const std::optional<DiskPointer>& at() const { return at_; }

  std::string display() const;
  std::string debug() const;
  void fmt_display(std::string& out) const { out += display(); }
  void fmt_debug(std::string& out) const { out += debug(); }

 private:
  explicit Error(Kind k) : kind_(k) {}
  Kind kind_;
  std::string message_;
  IVec name_;
  IoError io_;
  std::optional<DiskPointer> at_;
};

}  // namespace glisk
