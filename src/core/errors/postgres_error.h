// PostgresError: the PostgreSQL repository failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/dyn_error.h"
#include "core/errors/variant_error.h"

namespace vex {

// An error of the connection pool. The reason tells a lost database apart from other pool
// failures; the source is the underlying error (for Backend, the connection attempt's).
class PostgresPoolError final : public ErrorBase {
 public:
  enum class Reason : std::uint8_t {
    Backend,  // the pool's backend could not open a connection
    Closed,   // the pool is closed
    Timeout,  // no connection became free in time
    Other,
  };

  PostgresPoolError() = default;
  explicit PostgresPoolError(Reason reason, DynError source = {})
      : reason_(reason), source_(std::move(source)) {}
  // With the pool's own text in place of the reason's.
  PostgresPoolError(Reason reason, std::string text)
      : reason_(reason), text_(std::move(text)) {}

  Reason reason() const noexcept { return reason_; }

  std::string message() const override;
  const ErrorBase* cause() const override { return source_.empty() ? nullptr : &source_; }
  std::string log_form() const override;

 private:
  Reason reason_ = Reason::Other;
  std::string text_;
  DynError source_;
};

// An error of one statement. The text is the server's or the client library's message and
// must not hold SQL text or connection parameters.
class PostgresDbError final : public ErrorBase {
 public:
  enum class Kind : std::uint8_t {
    ClosedConnection,  // the connection closed under the statement
    Db,                // the server answered with an error (see sqlstate)
    Other,
  };

  PostgresDbError() = default;
  PostgresDbError(Kind kind, std::string text, std::string sqlstate = {})
      : kind_(kind), text_(std::move(text)), sqlstate_(std::move(sqlstate)) {}

  Kind kind() const noexcept { return kind_; }
  bool is_closed() const noexcept { return kind_ == Kind::ClosedConnection; }
  // The five-character SQLSTATE, empty when the server sent none.
  const std::string& sqlstate() const noexcept { return sqlstate_; }

  std::string message() const override;
  std::string log_form() const override;

 private:
  Kind kind_ = Kind::Other;
  std::string text_;
  std::string sqlstate_;
};

namespace postgres_err {
struct Pool {
  static constexpr std::string_view name = "Pool";
  static constexpr std::string_view msg = "Error in db pool";
  PostgresPoolError error;
};
struct Database {
  static constexpr std::string_view name = "Database";
  static constexpr std::string_view msg = "Error in database";
  PostgresDbError error;
};
struct Hex {
  static constexpr std::string_view name = "Hex";
  static constexpr std::string_view msg = "Error deserializing hex value";
  DynError error;
};
struct SerializeDetails {
  static constexpr std::string_view name = "SerializeDetails";
  static constexpr std::string_view msg = "Error serializing details";
  DynError error;
};
struct DeserializeDetails {
  static constexpr std::string_view name = "DeserializeDetails";
  static constexpr std::string_view msg = "Error deserializing details";
  DynError error;
};
struct SerializeUploadResult {
  static constexpr std::string_view name = "SerializeUploadResult";
  static constexpr std::string_view msg = "Error serializing upload result";
  DynError error;
};
struct DeserializeUploadResult {
  static constexpr std::string_view name = "DeserializeUploadResult";
  static constexpr std::string_view msg = "Error deserializing upload result";
  DynError error;
};
struct DbTimeout {
  static constexpr std::string_view name = "DbTimeout";
  static constexpr std::string_view msg = "Timed out waiting for postgres";
};
}  // namespace postgres_err

class PostgresError final
    : public VariantError<postgres_err::Pool, postgres_err::Database, postgres_err::Hex,
                          postgres_err::SerializeDetails, postgres_err::DeserializeDetails,
                          postgres_err::SerializeUploadResult,
                          postgres_err::DeserializeUploadResult, postgres_err::DbTimeout> {
 public:
  using Pool = postgres_err::Pool;
  using Database = postgres_err::Database;
  using Hex = postgres_err::Hex;
  using SerializeDetails = postgres_err::SerializeDetails;
  using DeserializeDetails = postgres_err::DeserializeDetails;
  using SerializeUploadResult = postgres_err::SerializeUploadResult;
  using DeserializeUploadResult = postgres_err::DeserializeUploadResult;
  using DbTimeout = postgres_err::DbTimeout;
  using VariantError::VariantError;
  // A database failure: clients read its fixed text, never the driver's detail below it.
  bool cause_is_public() const override { return false; }

  // True when the database connection was lost: the pool could not open a connection, the
  // pool is closed, or a statement failed because its connection closed.
  bool is_connection_lost() const noexcept;
};

}  // namespace vex
