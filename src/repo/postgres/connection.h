// PgConnection: one PostgreSQL connection driven by libpq's non-blocking interface on an
// Asio executor (its home). Every libpq call for a connection happens on its home
// executor; callers elsewhere hop there (on_home).
//
// A driver task owns all reading: it waits for the socket to become readable, lets libpq
// consume the input, forwards every notification into the repository's notification
// channel (waiting while that is full, and not reading meanwhile) and then wakes the
// statement that waits for its reply. Statements are sent in binary format; cacheable
// ones are prepared once per connection and reused.
//
// Every statement goes out in pipeline mode: its preparation (first use), its execution and
// the sync in one exchange. The pool's check of a reused connection can ride in front of the
// next statement (owe_check): the check, a flush request, the statement and one sync, so the
// check's reply comes back at once and costs no round trip of its own. Both run in the
// sync's one implicit transaction: a check that the server refuses aborts it. A check that
// gets no answer (the session lost, a time-out) leaves open whether and when the statement
// runs: closing the client's end does not stop a session that is only slow or paused, and it
// runs what it was sent whenever it reads again, after the call was retried elsewhere and
// newer writes landed. So only a read rides behind the check; a statement that changes data
// waits for the check's answer.
//
// A statement abandoned half-way (time-out, cancellation) leaves its reply in flight, so the
// connection is then broken and never handed out again; so is one left inside a
// transaction, or whose driver has ended.
//
// Closing the client's end does not stop a statement the caller gave up on either: a session
// that is paused, or waits for a lock, runs it and commits whenever it goes on. So a statement
// that changes data and has a deadline carries a guard behind it in the same exchange and
// transaction, which fails that transaction once the server's clock has passed the deadline:
// the deadline is moved onto the server's clock by the offset measured when the connection
// opened, less that measurement's uncertainty, so the server gives up no later than the caller.
// A statement abandoned after it went out also sends the server a cancel request, which ends
// at once what the session still runs for it (a wait for a lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "core/date_time.h"
#include "core/result.h"
#include "core/uuid.h"
#include "repo/postgres/statement_error.h"
#include "sync/channel.h"
#include "sync/notify.h"
#include "sync/task_name.h"
#include "trace/instrument.h"

namespace vex::repo::postgres {

namespace asio = boost::asio;
using Executor = asio::io_context::executor_type;

inline constexpr const char* kTarget = "vexilo::repo::postgres";

// One server notification as the client delivers it.
struct PgNotification {
  std::int32_t pid = 0;
  std::string channel;
  std::string payload;
};
using NotificationSender = sync::Sender<PgNotification>;
using NotificationReceiver = sync::Receiver<PgNotification>;

// Built-in type numbers of the parameters that statements bind.
namespace oid {
inline constexpr Oid kBool = 16, kInt8 = 20, kInt4 = 23, kText = 25, kOid = 26,
                     kTimestamp = 1114, kTimestamptz = 1184, kUuid = 2950, kJsonb = 3802;
}

// When the caller stops waiting for a statement; none is no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One bound value in binary format. A job status carries the enum label and is typed with
// the OID that the connection looks up by name.
struct Param {
  Oid type = 0;
  bool job_status = false;
  std::optional<std::string> bytes;  // none is SQL NULL
};
using Params = std::vector<Param>;

Param text_param(std::string_view text);
Param int8_param(std::int64_t value);
Param int4_param(std::int32_t value);
Param uuid_param(const Uuid& id);
Param jsonb_param(std::string_view json_text);
Param job_status_param(std::string_view label);
// Microseconds since 2000-01-01 in UTC; nanoseconds are truncated. Fails when the count does
// not fit 64 bits.
Result<Param, StatementError> timestamp_param(const DateTime& time);

// How a statement is kept on a connection.
enum class CachePolicy : std::uint8_t {
  Identity,  // prepared once, under its identity
  Keyed,     // prepared once, under its text and parameter types
  None,      // prepared for each run (the unnamed statement)
};

// A fixed statement text. `id` is its identity: unique per statement.
struct Statement {
  std::uint16_t id;
  const char* sql;
  CachePolicy cache;
};

// Changes no data (a read, a LISTEN): harmless when it runs late, or twice.
constexpr bool reads_only(const Statement& st) {
  auto starts = [&](std::string_view word) {
    return std::string_view(st.sql).substr(0, word.size()) == word;
  };
  return starts("SELECT ") || starts("LISTEN ");
}

// The check that a reused connection passes before its next statement runs.
struct OwedCheck {
  const Statement* statement = nullptr;
  Params params;
  std::chrono::milliseconds timeout{2000};
  // Runs on the connection's thread once the check has passed.
  std::function<void()> passed;
};

// How an owed check ended.
enum class CheckOutcome : std::uint8_t {
  None,     // none owed, or still owed
  Passed,
  Failed,   // failed; what was sent behind it took no effect or only read
};

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One row of a reply; fields are read by position in binary format.
class Row {
 public:
  Row(const PGresult* r, int i) : r_(r), i_(i) {}
  // The field's bytes, none for NULL; "Unexpected end of row" past the last field.
  Result<std::optional<std::string_view>, StatementError> field(int col) const;
  // As above, with NULL failing "Unexpected null for non-null column".
  Result<std::string_view, StatementError> required(int col) const;

  Result<std::string, StatementError> text(int col) const;
  Result<std::optional<std::string>, StatementError> optional_text(int col) const;
  Result<std::int64_t, StatementError> int8(int col) const;
  Result<bool, StatementError> boolean(int col) const;
  Result<Uuid, StatementError> uuid(int col) const;
  Result<DateTime, StatementError> timestamp(int col) const;
  // The JSON text of a jsonb field (after its version byte).
  Result<std::string, StatementError> jsonb(int col) const;
  Result<std::optional<std::string>, StatementError> optional_jsonb(int col) const;

 private:
  const PGresult* r_;
  int i_;
};

// The reply of one statement: its rows, or the count of rows it affected.
class Reply {
 public:
  Reply() = default;
  explicit Reply(ResultPtr r) : r_(std::move(r)) {}
  int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  Row row(int i) const { return Row(r_.get(), i); }
  std::uint64_t affected() const;

 private:
  ResultPtr r_;
};

class PgConnection : public std::enable_shared_from_this<PgConnection> {
 public:
  // Opens a connection on `home` (it must be awaited there) and starts its driver task
  // named `driver_name`. Notifications go to `notifications` when given. The connection then
  // runs SET TIME ZONE 'UTC' and SET CLIENT_ENCODING TO 'UTF8' before anything else. The
  // error text is the client's and never holds the password.
  static asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>> open(
      Executor home, std::string url, std::optional<NotificationSender> notifications,
      sync::TaskName driver_name);

  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Executor executor() const noexcept { return home_; }

  // Runs one statement with its parameters (on the home executor). A statement that changes
  // data cannot commit on the server after `deadline`: one that finishes later fails there
  // with SQLSTATE 57014.
  asio::awaitable<Result<Reply, StatementError>> query(const Statement& st, Params params,
                                                       Deadline deadline = std::nullopt);
  // Runs a text through the simple-query protocol (several statements allowed); the first
  // error wins. The reply is the last statement's, its fields in text format.
  asio::awaitable<Result<Reply, StatementError>> simple(std::string sql);

  // Open, driven, not broken, not in a transaction, no reply in flight.
  bool reusable() const noexcept;
  // Sends `check` in front of the next statement (on the home executor); a failed check
  // breaks the connection and fails that statement with "Broken connection".
  void owe_check(OwedCheck check);
  // Drops a check still owed.
  void clear_check() noexcept { owed_.reset(); }
  // How the last owed check ended; None while it is still owed.
  CheckOutcome check_outcome() const noexcept { return check_outcome_; }
  // Round trips to the server so far: each exchange sends its messages at once and waits.
  std::uint64_t exchanges() const noexcept { return exchanges_.load(std::memory_order_relaxed); }
  // The server process id of this session.
  int backend_pid() const noexcept { return pid_; }
  // Ends the driver and closes the connection; safe from any thread.
  void close();
  // Asks the server to cancel what the session runs now, from a thread of its own (the
  // request waits for the server, which may be paused); at most a few at once, the rest are
  // not sent.
  void send_cancel() const;

 private:
  struct Private {};

 public:
  PgConnection(Private, Executor home, PGconn* conn);

 private:
  asio::awaitable<void> drive(std::optional<NotificationSender> tx);
  asio::awaitable<Result<std::vector<ResultPtr>, StatementError>> finish_exchange();
  asio::awaitable<Result<void, StatementError>> flush();
  // Flushes what was sent and reads every result of the exchange.
  asio::awaitable<Result<std::vector<ResultPtr>, StatementError>> exchange();
  // Queues the statement's preparation (first use) and execution; false when libpq refused.
  bool send_statement(const Statement& st, const Params& params, bool& preparing);
  // The results of one command of the pipeline, up to its end; false from `expired` ends the
  // wait early with an error.
  asio::awaitable<Result<std::vector<ResultPtr>, StatementError>> read_command(
      const bool* expired = nullptr);
  // One exchange in pipeline mode: the owed check if any, then `st` if given and its deadline's
  // guard, then the sync.
  asio::awaitable<Result<Reply, StatementError>> pipeline(const Statement* st, Params params,
                                                          Deadline deadline = std::nullopt);
  // The guard's parameter: `deadline` on the server's clock.
  Param server_deadline(std::chrono::steady_clock::time_point deadline) const;

  // Starts the deadline of a check's reply; on_check_timer() ends it once it has passed.
  void watch_check(std::chrono::milliseconds timeout);
  void arm_check_timer();
  void on_check_timer();
  // Reads the owed check's reply within its time-out; sets check_outcome_.
  asio::awaitable<bool> read_check(OwedCheck& check, bool check_preparing);
  // The reply of a finished exchange; also forwards notifications read with it.
  Result<Reply, StatementError> conclude(std::vector<ResultPtr> results);
  asio::awaitable<Result<Oid, StatementError>> resolve_job_status();
  StatementError send_failure();
  bool reusable_for_query() const noexcept;
  void after_exchange();
  void collect_notifications();
  void close_here();
  static void on_notice(void* self, const PGresult* notice);

  Executor home_;
  PGconn* conn_;
  int pid_ = 0;
  asio::posix::stream_descriptor socket_;
  std::shared_ptr<sync::Notify> input_ = std::make_shared<sync::Notify>();
  std::vector<PgNotification> pending_;  // taken from the client, not yet forwarded
  bool driver_waiting_ = false;
  bool kicked_ = false;
  std::unordered_set<std::uint16_t> prepared_;
  std::optional<Oid> job_status_oid_;
  std::optional<OwedCheck> owed_;
  CheckOutcome check_outcome_ = CheckOutcome::None;
  // The deadline of the check being read, and its timer.
  asio::steady_timer check_timer_;
  std::chrono::steady_clock::time_point check_deadline_;
  bool checking_ = false, check_expired_ = false, watching_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> in_transaction_{false};
  std::atomic<bool> busy_{false};
  std::atomic<std::uint64_t> exchanges_{0};
  // The server's clock less the client's, in microseconds, and how far that may be off.
  std::int64_t clock_offset_us_ = 0;
  std::int64_t clock_margin_us_ = 0;
};

// Runs `op` on `ex` and resumes on the caller's executor; a caller already there runs it in
// place.
template <class T>
asio::awaitable<T> on_executor(Executor ex, asio::awaitable<T> op) {
  if (ex.running_in_this_thread()) co_return co_await std::move(op);
  co_return co_await run_on(ex, std::move(op));
}

// Runs `op` on the connection's home executor, as on_executor does.
template <class T>
asio::awaitable<T> on_home(const PgConnection& conn, asio::awaitable<T> op) {
  return on_executor(conn.executor(), std::move(op));
}

}  // namespace vex::repo::postgres
