/*
 * Builds the two sorts of database failure and turns any StatementError into log text or a
 * PostgresDbError. server() keeps the SQLSTATE and derives the kind from it; unable_to_send()
 * leaves it empty and notes whether the connection is gone. log_form() and to_db_error() tell the
 * two apart by whether that string is empty, so it must stay empty for failures without a code.
 */
#include "repo/postgres/statement_error.h"

#include <fmt/format.h>

namespace vex::repo::postgres {

namespace {
StatementError::DbKind kind_of(std::string_view sqlstate) {
  using K = StatementError::DbKind;
  // The whole code is compared, so another code of the same class, such as 23P01, ends as Unknown.
  if (sqlstate == "23505") return K::UniqueViolation;
  if (sqlstate == "23503") return K::ForeignKeyViolation;
  if (sqlstate == "23502") return K::NotNullViolation;
  if (sqlstate == "23514") return K::CheckViolation;
  if (sqlstate == "40001") return K::SerializationFailure;
  if (sqlstate == "25006") return K::ReadOnlyTransaction;
  return K::Unknown;
}

std::string_view db_kind_name(StatementError::DbKind k) {
  using K = StatementError::DbKind;
  switch (k) {
    case K::UniqueViolation: return "UniqueViolation";
    case K::ForeignKeyViolation: return "ForeignKeyViolation";
    case K::NotNullViolation: return "NotNullViolation";
    case K::CheckViolation: return "CheckViolation";
    case K::SerializationFailure: return "SerializationFailure";
    case K::ReadOnlyTransaction: return "ReadOnlyTransaction";
    case K::Unknown: return "Unknown";
    case K::UnableToSendCommand: return "UnableToSendCommand";
  }
  return "Unknown";
}
}  // namespace

StatementError StatementError::server(std::string sqlstate, std::string msg) {
  StatementError e(Kind::Database, std::move(msg));
  // Reads the code before the next line moves it away.
  e.db_kind_ = kind_of(sqlstate);
  e.sqlstate_ = std::move(sqlstate);
  return e;
}

StatementError StatementError::unable_to_send(std::string msg, bool closed) {
  StatementError e(Kind::Database, std::move(msg));
  e.db_kind_ = DbKind::UnableToSendCommand;
  e.closed_ = closed;
  return e;
}

std::string StatementError::log_form() const {
  switch (kind_) {
    case Kind::Builder: return fmt::format("QueryBuilderError(\"{}\")", msg_);
    case Kind::Serialization: return fmt::format("SerializationError(\"{}\")", msg_);
    case Kind::NotFound: return "NotFound";
    case Kind::Deserialization: return fmt::format("DeserializationError(\"{}\")", msg_);
    case Kind::Database: break;
  }
  if (sqlstate_.empty()) {
    return fmt::format("DatabaseError({}, \"{}\")", db_kind_name(db_kind_), msg_);
  }
  return fmt::format("DatabaseError({}, {{ code: {}, message: \"{}\" }})", db_kind_name(db_kind_),
                     sqlstate_, msg_);
}

PostgresDbError StatementError::to_db_error() const {
  // The code is tested before the closed flag: server("23505", m) becomes Db with that code,
  // unable_to_send(m, true) becomes ClosedConnection, and unable_to_send(m, false) ends as Other,
  // like the non-database kinds.
  if (kind_ == Kind::Database && !sqlstate_.empty()) {
    return PostgresDbError(PostgresDbError::Kind::Db, msg_, sqlstate_);
  }
  if (kind_ == Kind::Database && closed_) {
    return PostgresDbError(PostgresDbError::Kind::ClosedConnection, msg_);
  }
  return PostgresDbError(PostgresDbError::Kind::Other, msg_);
}

}  // namespace vex::repo::postgres
