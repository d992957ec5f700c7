/*
 * Builds the engine's error values and renders them as text. An operating-system failure enters as
 * an errno, becomes an `IoError` with a portable kind, and is wrapped by `Error::io`. A nonzero
 * `errno_` makes the texts come from the system's message table; otherwise the stored `message_`
 * is used. In `Error`, `kind_` decides which of the other fields `display` and `debug` read, so
 * each factory fills just the fields its kind needs.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

#include "core/fmt.h"

namespace glisk {

void DiskPointer::fmt_debug(std::string& out) const {
  if (is_blob_) {
    out += format("Blob({}, {})", lid_, blob_lsn_);
  } else {
    out += format("Inline({})", lid_);
  }
}

// `InvalidData` and `UnexpectedEof` have no errno here; they arise only where code builds an
// `IoError` with that kind directly.
static IoKind kind_of_errno(int e) {
  switch (e) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case EINVAL: return IoKind::InvalidInput;
    case EINTR: return IoKind::Interrupted;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOTSUP: return IoKind::Unsupported;
    default: return IoKind::Other;
  }
}

std::string_view io_kind_name(IoKind k) {
  switch (k) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::AlreadyExists: return "AlreadyExists";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::InvalidInput: return "InvalidInput";
    case IoKind::InvalidData: return "InvalidData";
    case IoKind::UnexpectedEof: return "UnexpectedEof";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Unsupported: return "Unsupported";
    case IoKind::OutOfMemory: return "OutOfMemory";
    case IoKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "Other";
}

IoError IoError::from_errno(int err) {
  IoError e(kind_of_errno(err), std::string());
  e.errno_ = err;
  return e;
}

// Call it right after the failed system call, because any library call in between may overwrite
// `errno`.
IoError IoError::last_os_error() { return from_errno(errno); }

std::string IoError::text() const {
  if (errno_ != 0) {
    char buf[256];
    // This form of strerror_r returns the text's address, which may be a static string rather than
    // `buf`, so `s` must be used.
    const char* s = strerror_r(errno_, buf, sizeof buf);
    return format("{} (os error {})", s, errno_);
  }
  return message_;
}

void IoError::fmt_debug(std::string& out) const {
  if (errno_ != 0) {
    char buf[256];
    const char* s = strerror_r(errno_, buf, sizeof buf);
    out += format("Os {{ code: {}, kind: {}, message: {:?} }}", errno_, io_kind_name(kind_), s);
  } else {
    out += format("Custom {{ kind: {}, error: {:?} }}", io_kind_name(kind_), message_);
  }
}

Error Error::collection_not_found(IVec name) {
  Error e(Kind::CollectionNotFound);
  e.name_ = std::move(name);
  return e;
}
Error Error::unsupported(std::string message) {
  Error e(Kind::Unsupported);
  e.message_ = std::move(message);
  return e;
}
Error Error::reportable_bug(std::string message) {
  Error e(Kind::ReportableBug);
  e.message_ = std::move(message);
  return e;
}
Error Error::io(IoError io) {
  Error e(Kind::Io);
  e.io_ = std::move(io);
  return e;
}
Error Error::corruption(std::optional<DiskPointer> at) {
  Error e(Kind::Corruption);
  e.at_ = at;
  return e;
}

// A nonempty `where` makes `display` show it in place of the pointer, while `debug` prints both.
Error Error::corruption_found(std::string where, std::optional<DiskPointer> at) {
  Error e = corruption(at);
  e.message_ = std::move(where);
  return e;
}

// Only an Io error needs its text rebuilt. One made from ENOENT (2) gets the message "No such file
// or directory (os error 2)" and `errno_` 0, so `display` stays the same but `debug` changes from
// the Os form to Custom. Copying that copy adds no second suffix, as `text` then returns the
// message as it is.
Error::Error(const Error& o)
    : kind_(o.kind_), message_(o.message_), name_(o.name_), io_(o.kind_ == Kind::Io ? o.io_.copy_without_errno() : IoError()), at_(o.at_) {}

Error& Error::operator=(const Error& o) {
  if (this != &o) {
    // The copy constructor applies the clone rule, and the move then keeps its result. If copying
    // throws, this object is still unchanged.
    Error copy(o);
    *this = std::move(copy);
  }
  return *this;
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::CollectionNotFound: return format("Collection {:?} does not exist", name_);
    case Kind::Unsupported: return format("Unsupported: {}", message_);
    case Kind::ReportableBug: return format("Unexpected bug has happened: {}. PLEASE REPORT THIS BUG!", message_);
    case Kind::Io: return format("IO error: {}", io_);
    case Kind::Corruption: {
      // What the engine found names the file and the offset itself.
      if (!message_.empty()) return "Read corrupted data: " + message_;
      // With neither a message nor a pointer, the fixed text is all that can be reported.
      if (!at_) return "Read corrupted data at an unknown file offset backtrace ()";
      if (at_->is_blob()) return format("Read corrupted data at file offset {} (blob {}) backtrace ()", at_->lid(), at_->blob_lsn());
      return format("Read corrupted data at file offset {} backtrace ()", at_->lid());
    }
  }
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::CollectionNotFound: return format("CollectionNotFound({:?})", name_);
    case Kind::Unsupported: return format("Unsupported({:?})", message_);
    case Kind::ReportableBug: return format("ReportableBug({:?})", message_);
    case Kind::Io: return format("Io({:?})", io_);
    case Kind::Corruption:
      if (!message_.empty()) return format("Corruption {{ at: {:?}, bt: (), found: {:?} }}", at_, message_);
      return format("Corruption {{ at: {:?}, bt: () }}", at_);
  }
  return {};
}

}  // namespace glisk
