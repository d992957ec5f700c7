/*
 * Builds the messages and log forms of pool and statement errors and decides whether a failure
 * means the connection is gone. Text supplied at construction takes precedence over the built-in
 * wording.
 */
#include "core/errors/postgres_error.h"

#include <fmt/format.h>

namespace vex {

namespace {
std::string_view reason_name(PostgresPoolError::Reason r) {
  switch (r) {
    case PostgresPoolError::Reason::Backend: return "Backend";
    case PostgresPoolError::Reason::Closed: return "Closed";
    case PostgresPoolError::Reason::Timeout: return "Timeout";
    case PostgresPoolError::Reason::Other: return "Other";
  }
  return "Other";
}

// ClosedConnection logs as "Closed", not under its enumerator's name.
std::string_view kind_name(PostgresDbError::Kind k) {
  switch (k) {
    case PostgresDbError::Kind::ClosedConnection: return "Closed";
    case PostgresDbError::Kind::Db: return "Db";
    case PostgresDbError::Kind::Other: return "Other";
  }
  return "Other";
}
}  // namespace

std::string PostgresPoolError::message() const {
  if (!text_.empty()) return text_;
  switch (reason_) {
    case Reason::Backend: return "Failed to open a database connection";
    case Reason::Closed: return "Connection pool is closed";
    case Reason::Timeout: return "Timed out waiting for a database connection";
    case Reason::Other: break;
  }
  return "Connection pool error";
}

// Text wins over source, and a bare reason has no parentheses: Timeout("busy") with text, Timeout
// with neither.
std::string PostgresPoolError::log_form() const {
  if (!text_.empty()) return fmt::format("{}(\"{}\")", reason_name(reason_), text_);
  if (source_.empty()) return fmt::format("{}", reason_name(reason_));
  return fmt::format("{}({})", reason_name(reason_), source_.log_form());
}

std::string PostgresDbError::message() const {
  if (!text_.empty()) return text_;
  if (kind_ == Kind::ClosedConnection) return "connection closed";
  return "db error";
}

// The code part appears only with an SQLSTATE: Error { kind: Db, code: 23505, message: "duplicate
// key" }. Doubled braces print as single ones.
std::string PostgresDbError::log_form() const {
  if (sqlstate_.empty()) return fmt::format("Error {{ kind: {}, message: \"{}\" }}", kind_name(kind_), message());
  return fmt::format("Error {{ kind: {}, code: {}, message: \"{}\" }}", kind_name(kind_), sqlstate_,
                     message());
}

// A pool Timeout or a DbTimeout returns false, since waiting too long does not show that the
// database is lost.
bool PostgresError::is_connection_lost() const noexcept {
  if (const Pool* p = get_if<Pool>()) {
    return p->error.reason() == PostgresPoolError::Reason::Backend ||
           p->error.reason() == PostgresPoolError::Reason::Closed;
  }
  if (const Database* d = get_if<Database>()) return d->error.is_closed();
  return false;
}

}  // namespace vex
