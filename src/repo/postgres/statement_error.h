// StatementError: why one statement could not be built, run or decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_base.h"
#include "core/errors/postgres_error.h"

namespace vex::repo::postgres {

class StatementError final : public ErrorBase {
 public:
  enum class Kind : std::uint8_t { Builder, Serialization, Database, NotFound, Deserialization };
  // The kind of a database error, from its SQLSTATE.
  enum class DbKind : std::uint8_t {
    UniqueViolation,
    ForeignKeyViolation,
    NotNullViolation,
    CheckViolation,
    SerializationFailure,
    ReadOnlyTransaction,
    Unknown,
    // No SQLSTATE: the connection failed, was closed or the exchange broke.
    UnableToSendCommand,
  };

  static StatementError builder(std::string msg) { return {Kind::Builder, std::move(msg)}; }
  static StatementError serialization(std::string msg) {
    return {Kind::Serialization, std::move(msg)};
  }
  static StatementError deserialization(std::string msg) {
    return {Kind::Deserialization, std::move(msg)};
  }
  static StatementError not_found() { return {Kind::NotFound, "Record not found"}; }
  // A server error response with its SQLSTATE.
  static StatementError server(std::string sqlstate, std::string msg);
  // A failure without SQLSTATE; `closed` when the connection is gone.
  static StatementError unable_to_send(std::string msg, bool closed);

  StatementError() = default;

  Kind kind() const noexcept { return kind_; }
  DbKind db_kind() const noexcept { return db_kind_; }
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  bool is_unique_violation() const noexcept {
    return kind_ == Kind::Database && db_kind_ == DbKind::UniqueViolation;
  }
  bool connection_closed() const noexcept { return closed_; }

  std::string message() const override { return msg_; }
  std::string log_form() const override;

  // The form PostgresError's database variant carries.
  PostgresDbError to_db_error() const;

 private:
  StatementError(Kind k, std::string msg) : kind_(k), msg_(std::move(msg)) {}
  Kind kind_ = Kind::Database;
  DbKind db_kind_ = DbKind::Unknown;
  bool closed_ = false;
  std::string sqlstate_;
  std::string msg_;
};

}  // namespace vex::repo::postgres
