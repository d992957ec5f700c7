// The migration runner: brings a database to the embedded schema over one connection.
//
// The history table records every applied migration. An applied version that is not
// embedded, or whose name or checksum differs, stops the run before anything is applied;
// so does an embedded migration older than the newest applied one that was never applied.
// Each missing migration runs with its history row in a transaction of its own. The whole
// run holds a session advisory lock, so processes starting at once migrate one after another.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error_base.h"
#include "core/result.h"
#include "repo/postgres/connection.h"

namespace vex::repo::postgres::embedded {

class MigrationError final : public ErrorBase {
 public:
  MigrationError() = default;
  MigrationError(std::string text, std::string cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::string log_form() const override {
    return cause_.empty() ? "MigrationError(\"" + text_ + "\")"
                          : "MigrationError(\"" + text_ + "\", " + cause_ + ")";
  }

 private:
  std::string text_;
  std::string cause_;
};

asio::awaitable<Result<void, MigrationError>> run_migrations(PgConnection& conn);

}  // namespace vex::repo::postgres::embedded
