/*
 * Runs one PostgreSQL session through libpq's non-blocking calls on an asio executor. open
 * connects, starts the driver coroutine and measures the server's clock; from then on drive waits
 * for the socket to be readable and wakes, through input_, the statement that waits for its
 * results. query sends its statement as a pipeline, with an owed check in front and a deadline
 * guard behind where they apply, while simple uses the plain query protocol. The flags broken_,
 * closed_, busy_ and in_transaction_ tie these together: an exchange that does not run to its end
 * leaves the connection broken.
 */
#include "repo/postgres/connection.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "sync/sync.h"
#include "trace/trace.h"

namespace vex::repo::postgres {

namespace {

// 2000-01-01T00:00:00Z in Unix seconds: PostgreSQL's timestamp epoch.
constexpr std::int64_t kPgEpochUnix = 946684800;

// Appends the low `bytes` bytes of v, most significant first, the order of PostgreSQL's binary
// format: 258 in four bytes becomes 00 01 02 with another 00 in front.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Holds eight bytes at most; a longer input would push its first bytes out, so callers check the
// size first. Reading as unsigned char keeps a byte like 0xff from being sign-extended over the
// others.
std::uint64_t get_be(std::string_view b) {
  std::uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

// libpq ends its messages with a newline, which goes here together with trailing spaces. Null
// gives an empty string, which send_failure and first_error replace with a text of their own.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string field_or_none(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? fmt::format("Some(\"{}\")", v) : std::string("None");
}

// The debug form of a notice: every field of the server's response.
std::string notice_form(const PGresult* r) {
  return fmt::format(
      "DbError {{ severity: {}, code: {}, message: {}, detail: {}, hint: {}, position: {}, "
      "where_: {}, schema: {}, table: {}, column: {}, datatype: {}, constraint: {}, file: {}, "
      "line: {}, routine: {} }}",
      field_or_none(r, PG_DIAG_SEVERITY), field_or_none(r, PG_DIAG_SQLSTATE),
      field_or_none(r, PG_DIAG_MESSAGE_PRIMARY), field_or_none(r, PG_DIAG_MESSAGE_DETAIL),
      field_or_none(r, PG_DIAG_MESSAGE_HINT), field_or_none(r, PG_DIAG_STATEMENT_POSITION),
      field_or_none(r, PG_DIAG_CONTEXT), field_or_none(r, PG_DIAG_SCHEMA_NAME),
      field_or_none(r, PG_DIAG_TABLE_NAME), field_or_none(r, PG_DIAG_COLUMN_NAME),
      field_or_none(r, PG_DIAG_DATATYPE_NAME), field_or_none(r, PG_DIAG_CONSTRAINT_NAME),
      field_or_none(r, PG_DIAG_SOURCE_FILE), field_or_none(r, PG_DIAG_SOURCE_LINE),
      field_or_none(r, PG_DIAG_SOURCE_FUNCTION));
}

// Fails the transaction it runs in once the server's clock has passed $1: its text, cast
// to a number only then, is what the server's log shows.
constexpr Statement kDeadlineGuard{
    0xfffd,
    "SELECT (CASE WHEN clock_timestamp() <= $1 THEN '0' "
    "ELSE 'the client gave up waiting for this statement' END)::int4",
    CachePolicy::Identity};

// The server's clock in microseconds since 1970, read with the session's set-up.
constexpr const char* kServerClock =
    "SET CLIENT_ENCODING TO 'UTF8'; SELECT (extract(epoch FROM clock_timestamp()) * 1000000)::int8";

// Uses the system clock, not the steady one, because the value is set against the server's
// calendar time.
std::int64_t wall_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cast to regtype resolves the name along the session's search path. The id becomes part of
// the prepared statement's name, so it has to differ from that of any other statement used on the
// connection.
constexpr Statement kTypeLookup{
    0xffff,
    "SELECT pg_type.oid, pg_type.typarray FROM pg_type WHERE pg_type.oid = "
    "quote_ident($1)::regtype::oid LIMIT 1",
    CachePolicy::Identity};

// Holds the socket of a PGconn without owning it: libpq closes its own descriptor.
struct SocketView {
  // release() lets go of the descriptor without closing it. The stream's own destructor would
  // close it, and PQfinish would then close the same number a second time.
  asio::posix::stream_descriptor& s;
  ~SocketView() {
    if (s.is_open()) s.release();
  }
};

struct ConnDeleter {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Parameters

Param text_param(std::string_view text) { return Param{oid::kText, false, std::string(text)}; }

// Parameters travel in binary, so the number of bytes has to match the declared type: eight here,
// four for int4.
Param int8_param(std::int64_t value) {
  std::string b;
  put_be(b, static_cast<std::uint64_t>(value), 8);
  return Param{oid::kInt8, false, std::move(b)};
}

Param int4_param(std::int32_t value) {
  std::string b;
  put_be(b, static_cast<std::uint32_t>(value), 4);
  return Param{oid::kInt4, false, std::move(b)};
}

Param uuid_param(const Uuid& id) {
  const auto& bytes = id.bytes();
  return Param{oid::kUuid, false, std::string(bytes.begin(), bytes.end())};
}

// The binary form of jsonb is a version byte, 1, followed by the JSON text: {} goes out as 01 7b
// 7d. Row::jsonb takes the byte off again.
Param jsonb_param(std::string_view json_text) {
  std::string b(1, '\x01');
  b.append(json_text);
  return Param{oid::kJsonb, false, std::move(b)};
}

// The Oid of this type differs between databases, so it stays 0 here and the flag has pipeline
// fill it in before sending.
Param job_status_param(std::string_view label) { return Param{0, true, std::string(label)}; }

Result<Param, StatementError> timestamp_param(const DateTime& time) {
  std::int64_t seconds = time.unix_seconds() - kPgEpochUnix;
  std::int64_t micros;
  // Both steps are checked, since a far-off date can exceed 64 bits once counted in microseconds.
  // Nanoseconds are cut, not rounded: one second and 1999 ns after the start of 2000 gives
  // 1000001.
  if (__builtin_mul_overflow(seconds, std::int64_t{1000000}, &micros) ||
      __builtin_add_overflow(micros, std::int64_t{time.nanosecond() / 1000}, &micros)) {
    return Err(StatementError::serialization("Timestamp out of range"));
  }
  std::string b;
  put_be(b, static_cast<std::uint64_t>(micros), 8);
  return Param{oid::kTimestamp, false, std::move(b)};
}

// ---------------------------------------------------------------------------------------
// Rows

Result<std::optional<std::string_view>, StatementError> Row::field(int col) const {
  // libpq answers a row or column past the end as null, so without this test a wrong index would
  // pass for an SQL NULL.
  if (!r_ || col >= PQnfields(r_) || i_ >= PQntuples(r_)) {
    return Err(StatementError::deserialization("Unexpected end of row"));
  }
  if (PQgetisnull(r_, i_, col)) return std::optional<std::string_view>();
  // A view into the result's own memory, good only while that result lives. The length is passed
  // along because binary values can contain zero bytes.
  return std::optional<std::string_view>(
      std::string_view(PQgetvalue(r_, i_, col), static_cast<std::size_t>(PQgetlength(r_, i_, col))));
}

Result<std::string_view, StatementError> Row::required(int col) const {
  auto f = field(col);
  if (!f) return Err(std::move(f).error());
  if (!*f) return Err(StatementError::deserialization("Unexpected null for non-null column"));
  return **f;
}

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The lead byte gives the length of the sequence, and each byte after it must start with the
    // bits 10. For c3 a9, 0xc3 >> 5 is 6, so n is 2, and 0xa9 >> 6 is 2, so it passes; c3 alone
    // fails, as 0 + 2 is more than 1.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t j = 1; j < n; ++j)
      if ((static_cast<unsigned char>(s[i + j]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}
}  // namespace

Result<std::string, StatementError> Row::text(int col) const {
  auto f = required(col);
  if (!f) return Err(std::move(f).error());
  if (!valid_utf8(*f)) return Err(StatementError::deserialization("invalid utf-8 sequence"));
  return std::string(*f);
}

Result<std::optional<std::string>, StatementError> Row::optional_text(int col) const {
  auto f = field(col);
  if (!f) return Err(std::move(f).error());
  if (!*f) return std::optional<std::string>();
  if (!valid_utf8(**f)) return Err(StatementError::deserialization("invalid utf-8 sequence"));
  return std::optional<std::string>(std::string(**f));
}

Result<std::int64_t, StatementError> Row::int8(int col) const {
  auto f = required(col);
  if (!f) return Err(std::move(f).error());
  // The exact width is required: an int4 column arrives as four bytes and is refused instead of
  // being misread.
  if (f->size() != 8) return Err(StatementError::deserialization("invalid buffer size"));
  return static_cast<std::int64_t>(get_be(*f));
}

Result<bool, StatementError> Row::boolean(int col) const {
  auto f = required(col);
  if (!f) return Err(std::move(f).error());
  if (f->size() != 1) return Err(StatementError::deserialization("invalid buffer size"));
  return (*f)[0] != 0;
}

Result<Uuid, StatementError> Row::uuid(int col) const {
  auto f = required(col);
  if (!f) return Err(std::move(f).error());
  if (f->size() != 16) return Err(StatementError::deserialization("invalid buffer size"));
  Uuid::Bytes b;
  std::memcpy(b.data(), f->data(), 16);
  return Uuid(b);
}

Result<DateTime, StatementError> Row::timestamp(int col) const {
  auto f = required(col);
  if (!f) return Err(std::move(f).error());
  if (f->size() != 8) return Err(StatementError::deserialization("invalid buffer size"));
  auto micros = static_cast<std::int64_t>(get_be(*f));
  // PostgreSQL's infinities, and counts past the calendar the service handles (year 9999).
  constexpr std::int64_t kMax = 252455615999999999LL;   // 9999-12-31T23:59:59.999999
  constexpr std::int64_t kMin = -63113904000000000LL;  // 0000-01-01T00:00:00
  if (micros > kMax || micros < kMin) {
    return Err(StatementError::deserialization("Timestamp out of range"));
  }
  // Division rounds toward zero, so a time before 2000 leaves a negative remainder, and a second
  // is borrowed to make it positive. For -1 microsecond, secs 0 and rem -1 become -1 and 999999:
  // 1999-12-31T23:59:59.999999.
  std::int64_t secs = micros / 1000000, rem = micros % 1000000;
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  return DateTime::from_unix(secs + kPgEpochUnix, static_cast<std::uint32_t>(rem * 1000));
}

Result<std::string, StatementError> Row::jsonb(int col) const {
  auto f = required(col);
  if (!f) return Err(std::move(f).error());
  // The first byte is the version of the format; a missing or different one is refused, as the
  // text behind it could not be relied on to be JSON.
  if (f->empty() || (*f)[0] != 1) {
    return Err(StatementError::deserialization("Unsupported JSONB encoding version"));
  }
  return std::string(f->substr(1));
}

Result<std::optional<std::string>, StatementError> Row::optional_jsonb(int col) const {
  auto f = field(col);
  if (!f) return Err(std::move(f).error());
  if (!*f) return std::optional<std::string>();
  if ((*f)->empty() || (**f)[0] != 1) {
    return Err(StatementError::deserialization("Unsupported JSONB encoding version"));
  }
  return std::optional<std::string>(std::string((*f)->substr(1)));
}

std::uint64_t Reply::affected() const {
  if (!r_) return 0;
  // The count comes as text, and as an empty string for commands that have none; those give 0,
  // like an empty Reply.
  const char* n = PQcmdTuples(r_.get());
  return (n && *n) ? std::strtoull(n, nullptr, 10) : 0;
}

// ---------------------------------------------------------------------------------------
// Connection

PgConnection::PgConnection(Private, Executor home, PGconn* conn)
    : home_(home), conn_(conn), socket_(home), check_timer_(home) {}

PgConnection::~PgConnection() {
  // The stream and libpq share one descriptor, so the stream lets go first and PQfinish closes it.
  if (socket_.is_open()) socket_.release();
  PQfinish(conn_);
}

asio::awaitable<Result<std::shared_ptr<PgConnection>, std::string>> PgConnection::open(
    Executor home, std::string url, std::optional<NotificationSender> notifications,
    sync::TaskName driver_name) {
  // The last argument of PQconnectStartParams, 1, has libpq expand dbname, which lets the whole
  // connection URL be passed under that key.
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {url.c_str(), nullptr};
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectStartParams(keys, values, 1));
  if (!conn) co_return Err(std::string("out of memory"));
  if (PQstatus(conn.get()) == CONNECTION_BAD) co_return Err(trimmed(PQerrorMessage(conn.get())));
  asio::posix::stream_descriptor sock(home);
  // Declared after the connection and the stream, so it is destroyed before them and releases the
  // descriptor on each way out, a thrown exception included.
  SocketView view{sock};
  // libpq asks that the first wait be for writing, as if PQconnectPoll had already said so.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  for (;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) co_return Err(trimmed(PQerrorMessage(conn.get())));
    // The socket can change while libpq tries the next address.
    if (sock.is_open()) sock.release();
    sock.assign(PQsocket(conn.get()));
    auto [ec] = co_await sock.async_wait(state == PGRES_POLLING_READING
                                             ? asio::posix::stream_descriptor::wait_read
                                             : asio::posix::stream_descriptor::wait_write,
                                         asio::as_tuple(asio::use_awaitable));
    // A cancelled wait is thrown, so that it is not reported as a failed connection. Other wait
    // errors are left to PQconnectPoll, which finds the cause itself.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    state = PQconnectPoll(conn.get());
  }
  if (sock.is_open()) sock.release();
  // From here on a send can stop halfway without blocking the thread; flush waits out the rest.
  if (PQsetnonblocking(conn.get(), 1) != 0) co_return Err(trimmed(PQerrorMessage(conn.get())));

  auto self = std::make_shared<PgConnection>(Private{}, home, conn.release());
  self->pid_ = PQbackendPID(self->conn_);
  self->socket_.assign(PQsocket(self->conn_));
  PQsetNoticeReceiver(self->conn_, &PgConnection::on_notice, self.get());
  // Has to start before the first statement: simple waits on input_, and it is the driver that
  // reads the socket and notifies it.
  sync::spawn(driver_name, self->drive(std::move(notifications)));
  // An open abandoned from here on must not leave the driver holding a live session.
  struct CloseUnlessDone {
    PgConnection* c;
    bool done = false;
    ~CloseUnlessDone() {
      if (!done) c->close_here();
    }
  } closer{self.get()};

  auto set = co_await self->simple("SET TIME ZONE 'UTC'");
  if (!set) co_return Err(set.error().message());
  const std::int64_t before = wall_micros();
  auto clock = co_await self->simple(kServerClock);
  const std::int64_t after = wall_micros();
  if (!clock) co_return Err(clock.error().message());
  std::int64_t server = 0;
  std::string text;
  if (clock->rows() > 0) {
    if (auto t = clock->row(0).text(0)) text = std::move(*t);
  }
  // A clock that cannot be parsed does not fail the open; offset and margin keep their initial
  // values. With before 1000000, after 1010000 and a server reading of 3005000, the offset is
  // 3005000 - 1005000 = 2000000 and the margin 5000 + 20000 = 25000.
  if (std::from_chars(text.data(), text.data() + text.size(), server).ec == std::errc()) {
    // The server read its clock at some moment of the exchange; the middle is off by at most
    // half of it. A little more covers the steps between reading a deadline and sending it.
    self->clock_offset_us_ = server - (before + (after - before) / 2);
    self->clock_margin_us_ = (after - before) / 2 + 20000;
  }
  closer.done = true;
  co_return self;
}

void PgConnection::on_notice(void*, const PGresult* notice) {
  // Only a WARNING asks for attention; a NOTICE, INFO, LOG or DEBUG message (such as "relation
  // ... already exists, skipping" on every start) is routine.
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  // The severity compared is the untranslated one, so the server's language does not matter. A
  // notice without any counts as routine.
  if (severity != nullptr && std::string_view(severity) == "WARNING") {
    VEX_EVENT(trace::Level::Warn, kTarget, "Database Notice {}", notice_form(notice));
  } else {
    VEX_EVENT(trace::Level::Debug, kTarget, "Database Notice {}", notice_form(notice));
  }
}

// Stricter than reusable_for_query: an open transaction fails this test, though its next statement
// may still be sent.
bool PgConnection::reusable() const noexcept {
  return !broken_.load() && !closed_.load() && !in_transaction_.load() && !busy_.load();
}

void PgConnection::close() {
  if (home_.running_in_this_thread()) {
    close_here();
    return;
  }
  // The socket and the waiters are handled on home_, so a call from elsewhere is posted there. The
  // captured pointer keeps the connection alive until it runs.
  asio::post(home_, [self = shared_from_this()] { self->close_here(); });
}

void PgConnection::close_here() {
  // Set before the wake-ups, because those woken test it: cancel ends the driver's wait on the
  // socket, and the notification reaches a statement waiting for results. The session itself ends
  // in the destructor.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  input_->notify_one();
}

void PgConnection::collect_notifications() {
  while (PGnotify* n = PQnotifies(conn_)) {
    // The strings are copied before PQfreemem releases the memory they sit in.
    pending_.push_back(PgNotification{n->be_pid, n->relname, n->extra ? n->extra : ""});
    PQfreemem(n);
  }
}

asio::awaitable<void> PgConnection::drive(std::optional<NotificationSender> tx) {
  // Keeps the connection alive while the driver runs, whoever else lets go of it. It therefore
  // takes close() or a lost session to end the loop and, with it, the connection.
  auto self = shared_from_this();
  for (;;) {
    // Forward first: while the channel is full the connection is not read.
    while (!pending_.empty()) {
      // Moved out and erased before the send suspends: an exchange that ends meanwhile may append
      // to pending_ and invalidate references into it.
      PgNotification n = std::move(pending_.front());
      pending_.erase(pending_.begin());
      if (!tx) continue;
      auto sent = co_await tx->send(std::move(n));
      if (!sent) {
        VEX_EVENT(trace::Level::Warn, kTarget, "Missed notification. Are we shutting down?");
      }
    }
    if (closed_) break;
    // Tells after_exchange that the driver sleeps on the socket. While it is busy sending, no kick
    // is needed, since it looks at pending_ again before it sleeps.
    driver_waiting_ = true;
    auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    driver_waiting_ = false;
    if (closed_) break;
    if (kicked_) {
      kicked_ = false;
      // A kick cancels the wait merely to get back to forwarding. Had the socket become readable
      // at the same moment, ec is not an abort and the input is read as usual.
      if (ec == asio::error::operation_aborted) continue;
    }
    // The end of a session is routine for the driver: the pool replaces one lost while idle
    // unseen, and a statement it cut off fails with its own error.
    auto lost = [this](std::string_view kind, const std::string& cause) {
      broken_ = true;
      VEX_EVENT(trace::Level::Debug, kTarget, "Database Connection Error {{ kind: {}, cause: \"{}\" }}",
                kind, cause);
    };
    if (ec && ec != asio::error::operation_aborted) {
      lost("Io", ec.message());
      break;
    }
    if (!PQconsumeInput(conn_)) {
      lost("Closed", trimmed(PQerrorMessage(conn_)));
      break;
    }
    collect_notifications();
    // The bytes just read may not complete a result yet; the statement that wakes asks PQisBusy
    // again and waits on if need be.
    input_->notify_one();
  }
  // Reached on each way out of the loop, a close included. The waiting statement must wake to see
  // the flag, as no more input will be read for it.
  broken_ = true;
  input_->notify_one();
}

StatementError PgConnection::send_failure() {
  // Can raise the flag but never clears it: a connection once found broken stays so even if libpq
  // still reports it as sound.
  broken_ = PQstatus(conn_) == CONNECTION_BAD || broken_.load();
  std::string msg = trimmed(PQerrorMessage(conn_));
  if (msg.empty()) msg = "connection closed";
  return StatementError::unable_to_send(std::move(msg), PQstatus(conn_) == CONNECTION_BAD || closed_);
}

asio::awaitable<Result<void, StatementError>> PgConnection::flush() {
  exchanges_.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    // PQflush gives 0 when all is sent, 1 when the socket takes no more for now, and a negative
    // number on failure. The driver goes on reading during the wait, so a server that is itself
    // held up sending results cannot bring both sides to a standstill.
    int r = PQflush(conn_);
    if (r == 0) co_return Result<void, StatementError>();
    if (r < 0) co_return Err(send_failure());
    co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
  }
}

asio::awaitable<Result<std::vector<ResultPtr>, StatementError>> PgConnection::finish_exchange() {
  std::vector<ResultPtr> out;
  for (;;) {
    // PQgetResult would block the thread while a result is incomplete, so it is called only once
    // PQisBusy says no. The null it returns marks the end of the exchange; in a pipeline it ends a
    // single command, which is why read_command exists.
    while (PQisBusy(conn_)) {
      if (broken_ || closed_) co_return Err(send_failure());
      co_await input_->notified();
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    out.emplace_back(r);
  }
  co_return out;
}

namespace {
// The first error among the results of one exchange.
std::optional<StatementError> first_error(const std::vector<ResultPtr>& results, PGconn* conn) {
  for (const auto& r : results) {
    ExecStatusType st = PQresultStatus(r.get());
    // PGRES_PIPELINE_ABORTED is not among these: it marks a command skipped because an earlier one
    // failed, and the error belongs to that one.
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      const char* msg = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
      // An SQLSTATE shows that the server answered. An error without one is reported as a failure
      // to send.
      if (state) return StatementError::server(state, msg ? msg : "");
      std::string text = trimmed(PQresultErrorMessage(r.get()));
      return StatementError::unable_to_send(text.empty() ? "connection closed" : text,
                                            PQstatus(conn) == CONNECTION_BAD);
    }
  }
  return std::nullopt;
}

// Marks the connection unusable unless the exchange it guards ran to its end. One abandoned
// after it went out, on a connection still sound, has the server cancel what it runs for it.
struct InFlight {
  const PgConnection& conn;
  std::atomic<bool>& busy;
  std::atomic<bool>& broken;
  // `sent` means the request went out whole and the server may be running it, `done` that its
  // results were read to the end. Only the first without the second calls for a cancel.
  bool sent = false, done = false;
  InFlight(const PgConnection& c, std::atomic<bool>& b, std::atomic<bool>& k) : conn(c), busy(b), broken(k) {
    busy = true;
  }
  // Runs on an early return and also when the coroutine is destroyed while suspended, which is how
  // a statement given up by its caller is noticed.
  ~InFlight() {
    if (!done) {
      if (sent && !broken.exchange(true)) conn.send_cancel();
      broken = true;
    }
    busy = false;
  }
};

// Cancel requests under way; past the bound a give-up sends none, its guard still holds.
constexpr int kMaxCancels = 8;
// Shared by the connections of the process and lowered from the cancelling threads, hence atomic.
std::atomic<int> cancels_in_flight{0};
}  // namespace

asio::awaitable<Result<Oid, StatementError>> PgConnection::resolve_job_status() {
  // Looked up once per connection. The query below comes back into pipeline, but with a plain text
  // parameter, so it does not end up here again.
  if (job_status_oid_) co_return *job_status_oid_;
  Params p;
  p.push_back(text_param("job_status"));
  auto reply = co_await query(kTypeLookup, std::move(p));
  if (!reply) co_return Err(std::move(reply).error());
  if (reply->rows() < 1) co_return Err(StatementError::serialization("Type job_status not found"));
  auto f = reply->row(0).required(0);
  if (!f || f->size() != 4) co_return Err(StatementError::serialization("Invalid type lookup"));
  job_status_oid_ = static_cast<Oid>(get_be(*f));
  co_return *job_status_oid_;
}

namespace {
// A statement's parameters as libpq takes them, all in binary format.
struct Bound {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  explicit Bound(const Params& params)
      : types(params.size()), values(params.size()), lengths(params.size()), formats(params.size(), 1) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      types[i] = params[i].type;
      // Points into params, which must outlive the send. A missing value is a null pointer, sent
      // as SQL NULL; an empty one has a pointer and the length 0.
      values[i] = params[i].bytes ? params[i].bytes->data() : nullptr;
      lengths[i] = params[i].bytes ? static_cast<int>(params[i].bytes->size()) : 0;
    }
  }
  int size() const { return static_cast<int>(types.size()); }
};

}  // namespace

// Sends nothing: the check waits for the next exchange to carry it. The outcome is cleared so that
// an earlier result is not read as the answer to this check.
void PgConnection::owe_check(OwedCheck check) {
  owed_ = std::move(check);
  check_outcome_ = CheckOutcome::None;
}

void PgConnection::send_cancel() const {
  if (closed_) return;
  // The slot is taken before the test, so two threads cannot both get the last one. Each way out
  // from here gives it back.
  if (cancels_in_flight.fetch_add(1) >= kMaxCancels) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  // Copies what a cancel request needs, so the thread never touches conn_, which may be finished
  // before it runs. PQcancel blocks, hence a thread of its own.
  PGcancel* cancel = PQgetCancel(conn_);
  if (cancel == nullptr) {
    cancels_in_flight.fetch_sub(1);
    return;
  }
  try {
    // Logs nothing: it may still run while the process ends. A request that fails changes
    // nothing the guard does not cover.
    std::thread([cancel] {
      char error[256];
      (void)PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
      cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started, so the lambda never ran, and its clean-up is done here.
    PQfreeCancel(cancel);
    cancels_in_flight.fetch_sub(1);
  }
}

Param PgConnection::server_deadline(std::chrono::steady_clock::time_point deadline) const {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  // Turns the time left into a moment on the server's clock, early by the margin so that the
  // server gives up before the client does. With 5 s left and a margin of 25000, the server is
  // given its own present time plus 4975000 microseconds, counted from 2000.
  const std::int64_t at =
      wall_micros() + left.count() + clock_offset_us_ - clock_margin_us_ - kPgEpochUnix * 1000000;
  std::string b;
  put_be(b, static_cast<std::uint64_t>(at), 8);
  return Param{oid::kTimestamptz, false, std::move(b)};
}

// Queues one command, or two on the first use of a cached statement, without waiting. `preparing`
// tells the caller how many answers to read; prepared_ is left alone here, since only the answer
// shows whether the preparation worked.
bool PgConnection::send_statement(const Statement& st, const Params& params, bool& preparing) {
  Bound b(params);
  char name[16];
  std::snprintf(name, sizeof name, "vex%u", static_cast<unsigned>(st.id));
  preparing = st.cache != CachePolicy::None && !prepared_.contains(st.id);
  if (preparing && !PQsendPrepare(conn_, name, st.sql, b.size(), b.types.data())) return false;
  // An uncached statement sends its SQL and types each time. The closing 1 in both calls asks for
  // binary results, which the accessors of Row expect.
  return st.cache == CachePolicy::None
             ? PQsendQueryParams(conn_, st.sql, b.size(), b.types.data(), b.values.data(),
                                 b.lengths.data(), b.formats.data(), 1)
             : PQsendQueryPrepared(conn_, name, b.size(), b.values.data(), b.lengths.data(),
                                   b.formats.data(), 1);
}

asio::awaitable<Result<std::vector<ResultPtr>, StatementError>> PgConnection::read_command(
    const bool* expired) {
  std::vector<ResultPtr> out;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (broken_ || closed_) co_return Err(send_failure());
      // A pointer, because the value changes during the wait: on_check_timer sets it and notifies
      // input_. Null means no time limit.
      if (expired && *expired) {
        co_return Err(StatementError::unable_to_send("Timed out checking the connection", false));
      }
      co_await input_->notified();
    }
    PGresult* r = PQgetResult(conn_);
    if (!r) break;
    const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    out.emplace_back(r);
    // A sync has no end of its own; a lost connection ends every command.
    if (sync || PQstatus(conn_) == CONNECTION_BAD) break;
  }
  co_return out;
}

// One timer per connection keeps the checks' deadlines: arming it for every check would
// cost timer updates on the thread's hot path, so a check only moves the deadline, and the
// timer, when it fires early, waits on for the rest.
void PgConnection::watch_check(std::chrono::milliseconds timeout) {
  check_deadline_ = std::chrono::steady_clock::now() + timeout;
  check_expired_ = false;
  checking_ = true;
  // With the timer due in 10 s, a deadline in 3 s moves it forward, while one in 15 s leaves it
  // alone and on_check_timer arms it for the rest.
  if (!watching_ || check_timer_.expiry() > check_deadline_) arm_check_timer();
}

void PgConnection::arm_check_timer() {
  watching_ = true;
  check_timer_.expires_at(check_deadline_);
  // Held weakly, so a pending timer does not keep the connection alive.
  check_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // moved to an earlier deadline, or the connection went
    if (auto self = weak.lock()) self->on_check_timer();
  });
}

void PgConnection::on_check_timer() {
  watching_ = false;
  // The check ended in time, so the timer is left to rest; watch_check finds watching_ false and
  // arms it for the next one.
  if (!checking_) return;
  if (std::chrono::steady_clock::now() < check_deadline_) {
    arm_check_timer();
    return;
  }
  check_expired_ = true;
  input_->notify_one();
}

asio::awaitable<bool> PgConnection::read_check(OwedCheck& check, bool check_preparing) {
  watch_check(check.timeout);
  bool failed = false;
  // Round 0 reads the preparation and is left out when none was sent; round 1 reads the execution.
  // A failure in the first ends the loop.
  for (int i = check_preparing ? 0 : 1; i < 2 && !failed; ++i) {
    auto results = co_await read_command(&check_expired_);
    failed = !results || first_error(*results, conn_);
    if (!failed && i == 0) prepared_.insert(check.statement->id);
  }
  checking_ = false;
  if (!failed) {
    check_outcome_ = CheckOutcome::Passed;
    if (check.passed) check.passed();
    co_return true;
  }
  // Any failure counts, an error from the server as much as a timeout: the connection is not used
  // again.
  broken_ = true;
  check_outcome_ = CheckOutcome::Failed;
  co_return false;
}

asio::awaitable<Result<Reply, StatementError>> PgConnection::query(const Statement& st,
                                                                    Params params, Deadline deadline) {
  co_return co_await pipeline(&st, std::move(params), deadline);
}

// Sends in one go the owed check, the statement, its deadline guard and a sync; a null st sends
// the check alone. Outside an explicit transaction the server treats what lies before the sync as
// one transaction, so a failing guard also undoes the statement in front of it.
asio::awaitable<Result<Reply, StatementError>> PgConnection::pipeline(const Statement* st,
                                                                       Params params,
                                                                       Deadline deadline) {
  auto self = shared_from_this();
  // A check that can no longer be sent still gets an outcome, so that whoever waits for it does
  // not find it undecided.
  auto fail_check = [this] {
    if (owed_) {
      owed_.reset();
      check_outcome_ = CheckOutcome::Failed;
    }
  };
  if (!reusable_for_query()) {
    fail_check();
    co_return Err(send_failure());
  }
  // Done before the guard below is made, since the look-up is an exchange of its own, whose guard
  // clears busy_ when it ends.
  for (auto& p : params) {
    if (!p.job_status) continue;
    // The look-up carries an owed check itself.
    auto o = co_await resolve_job_status();
    if (!o) co_return Err(std::move(o).error());
    p.type = *o;
  }

  if (owed_ && st && !reads_only(*st)) {
    // Its check goes first, alone: a check without an answer must not leave a change behind it
    // that the abandoned session may still make later.
    auto checked = co_await pipeline(nullptr, {});
    if (!checked) co_return Err(std::move(checked).error());
  }

  InFlight guard(*this, busy_, broken_);
  std::optional<OwedCheck> check = std::exchange(owed_, std::nullopt);
  // A read that comes too late has nothing to roll back, so it goes without the guard.
  const bool guarded = st && deadline && !reads_only(*st);
  bool check_preparing = false, preparing = false, guard_preparing = false;
  bool sent = PQenterPipelineMode(conn_) == 1;
  if (sent && check) {
    // Has the server send the check's answer at once instead of at the sync. The check's timeout
    // thus measures the check, not the statement behind it.
    sent = send_statement(*check->statement, check->params, check_preparing) &&
           PQsendFlushRequest(conn_) == 1;
  }
  if (sent && st) sent = send_statement(*st, params, preparing);
  if (sent && guarded) sent = send_statement(kDeadlineGuard, {server_deadline(*deadline)}, guard_preparing);
  if (sent) sent = PQpipelineSync(conn_) == 1;
  if (sent) {
    auto f = co_await flush();
    sent = f.has_value();
  }
  if (!sent) {
    // The sync never went out whole: nothing of this exchange can commit.
    if (check) check_outcome_ = CheckOutcome::Failed;
    co_return Err(send_failure());
  }
  // From here on, leaving early has the guard ask the server to cancel.
  guard.sent = true;
  if (check && !co_await read_check(*check, check_preparing)) {
    co_return Err(StatementError::unable_to_send("Broken connection", true));
  }

  // The commands to read, in order: each one's preparation on first use, its execution, and
  // last the sync.
  struct Command {
    const Statement* prepares;
    std::vector<ResultPtr>* into;
  };
  // Kept apart, so that a passed deadline is not taken for an error of the statement itself.
  std::vector<ResultPtr> results, guard_results;
  std::vector<Command> commands;
  // The list must match what was sent, or answers would be credited to the wrong command. A
  // guarded statement on first use, with the guard new as well, gives five: two preparations, two
  // executions and the sync.
  if (st && preparing) commands.push_back({st, &results});
  if (st) commands.push_back({nullptr, &results});
  if (guarded && guard_preparing) commands.push_back({&kDeadlineGuard, &guard_results});
  if (guarded) commands.push_back({nullptr, &guard_results});
  commands.push_back({nullptr, &results});
  for (const Command& command : commands) {
    auto r = co_await read_command();
    if (!r) co_return Err(std::move(r).error());
    // A preparation behind a failed command is skipped by the server, as is all up to the sync.
    const bool skipped = std::any_of(r->begin(), r->end(), [](const ResultPtr& one) {
      return PQresultStatus(one.get()) == PGRES_PIPELINE_ABORTED;
    });
    // first_error does not report a skipped command, so without `skipped` a preparation that never
    // took place would be remembered, and later uses would name a statement the server does not
    // know.
    if (command.prepares && !skipped && !first_error(*r, conn_)) prepared_.insert(command.prepares->id);
    for (auto& one : *r) {
      // The sync is dropped, so that the last entry of results, which conclude returns, is the
      // statement's own.
      if (PQresultStatus(one.get()) != PGRES_PIPELINE_SYNC) command.into->push_back(std::move(one));
    }
  }
  // Needed before simple can be used, as PQsendQuery is refused in pipeline mode.
  if (PQexitPipelineMode(conn_) != 1) broken_ = true;
  guard.done = true;
  // Called even when the guard failed, because it also updates in_transaction_ and passes on
  // notifications.
  auto out = conclude(std::move(results));
  // The statement ran, but past its deadline: the guard rolled it back.
  if (out && first_error(guard_results, conn_)) {
    co_return Err(StatementError::server("57014", "canceling statement due to statement timeout"));
  }
  co_return out;
}

// Values come back as text here, not in binary. The string may hold several commands, and the last
// result is returned: kServerClock's SET comes first, and its SELECT supplies the row.
asio::awaitable<Result<Reply, StatementError>> PgConnection::simple(std::string sql) {
  auto self = shared_from_this();
  // The simple protocol has no pipeline: an owed check goes alone first.
  if (owed_) {
    auto checked = co_await pipeline(nullptr, {});
    if (!checked) co_return Err(std::move(checked).error());
  }
  // Tested after the owed check, which may itself have found the connection lost.
  if (!reusable_for_query()) co_return Err(send_failure());
  InFlight guard(*this, busy_, broken_);
  if (!PQsendQuery(conn_, sql.c_str())) co_return Err(send_failure());
  guard.sent = true;
  auto results = co_await exchange();
  if (!results) co_return Err(std::move(results).error());
  guard.done = true;
  co_return conclude(std::move(*results));
}

asio::awaitable<Result<std::vector<ResultPtr>, StatementError>> PgConnection::exchange() {
  if (auto f = co_await flush(); !f) co_return Err(std::move(f).error());
  co_return co_await finish_exchange();
}

Result<Reply, StatementError> PgConnection::conclude(std::vector<ResultPtr> results) {
  // Updated before the errors are looked at, since a statement that fails inside a transaction
  // leaves it open until it is rolled back.
  in_transaction_ = PQtransactionStatus(conn_) != PQTRANS_IDLE;
  after_exchange();
  if (auto e = first_error(results, conn_)) return Err(std::move(*e));
  if (results.empty()) return Reply();
  return Reply(std::move(results.back()));
}

bool PgConnection::reusable_for_query() const noexcept {
  return !broken_.load() && !closed_.load() && PQstatus(conn_) == CONNECTION_OK;
}

void PgConnection::after_exchange() {
  // Replies can carry notifications that libpq parsed while reading them; hand them to the
  // driver, waking it if it sleeps on the socket.
  std::size_t before = pending_.size();
  collect_notifications();
  if (pending_.size() != before && driver_waiting_) {
    // Set before the cancel, so that the driver knows the aborted wait for a call to forward.
    kicked_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

}  // namespace vex::repo::postgres
