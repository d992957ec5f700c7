/*
 * Turns the absolute deadline a client sends into a time limit on its handler. The header text is
 * parsed as a 128-bit count, checked against a range of dates and reduced to the time left, and
 * the middleware then races the handler against a timer of that length. Handler task, timer
 * callback and waiting coroutine meet in one shared Race: each side sets its flag before notifying
 * the event, and the coroutine rereads both flags after each wake.
 */
#include "http/deadline.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>

#include "http/header_text.h"
#include "http/local_event.h"

namespace vex::http {
namespace {

namespace asio = boost::asio;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year: 1970-01-01 becomes
  // year 1969, era 4, year of era 369, day 306, and the sum 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 128 bits wide because the bounds below, near 2.5e20 ns, do not fit in 64.
constexpr __int128 kNsPerSecond = 1'000'000'000;
// The representable dates: the years -9999 to 9999.
constexpr __int128 kMinNs = static_cast<__int128>(days_from_civil(-9999, 1, 1)) * 86400 * kNsPerSecond;
constexpr __int128 kMaxNs =
    static_cast<__int128>(days_from_civil(10000, 1, 1)) * 86400 * kNsPerSecond - 1;

std::optional<__int128> parse_i128(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned, as the negative side reaches one further (2^127) than the
  // positive.
  const unsigned __int128 limit =
      neg ? static_cast<unsigned __int128>(1) << 127 : (static_cast<unsigned __int128>(1) << 127) - 1;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v never wraps: the positive limit ends in 727, so after its
    // leading digits a final 7 passes and an 8 is refused.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // The magnitude 2^127 has no positive signed counterpart to negate, so it is mapped directly.
  if (neg) return v == (static_cast<unsigned __int128>(1) << 127)
                      ? std::numeric_limits<__int128>::min()
                      : -static_cast<__int128>(v);
  return static_cast<__int128>(v);
}

__int128 system_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Response parse_error_response(ParseDeadlineError e) {
  return error_body_response(Status::bad_request, "parse-deadline", parse_deadline_message(e));
}

// What the handler and the timer share; the handler may outlive the answer.
struct Race {
  // The flags have no lock: everything that touches them runs on this one executor, which must not
  // run them in parallel.
  explicit Race(const asio::any_io_executor& ex) : event(ex) {}
  std::optional<Response> response;
  std::exception_ptr failure;
  bool done = false;
  bool expired = false;
  LocalEvent event;
  asio::cancellation_signal cancel;
};

}  // namespace

std::string_view parse_deadline_message(ParseDeadlineError e) {
  switch (e) {
    case ParseDeadlineError::HeaderString: return "Invalid header string";
    case ParseDeadlineError::HeaderFormat: return "Invalid deadline format";
    case ParseDeadlineError::Timestamp: return "Invalid deadline timestmap";
    case ParseDeadlineError::Duration: return "Invalid deadline duration";
  }
  return "Invalid deadline format";
}

Result<std::optional<std::chrono::nanoseconds>, ParseDeadlineError> parse_deadline(
    std::string_view header, __int128 now_ns) {
  if (!is_visible_header_text(header)) return Err(ParseDeadlineError::HeaderString);
  auto count = parse_i128(header);
  if (!count) return Err(ParseDeadlineError::HeaderFormat);
  // Comes before the comparison with now, so a count far below the range is an error, not a
  // deadline already past.
  if (*count < kMinNs || *count > kMaxNs) return Err(ParseDeadlineError::Timestamp);
  if (now_ns >= *count) return std::optional<std::chrono::nanoseconds>(std::chrono::nanoseconds(0));
  __int128 left = *count - now_ns;
  // The monotonic clock counts in signed 64-bit nanoseconds: leave room for its current value.
  constexpr __int128 kMaxTimer = std::numeric_limits<std::int64_t>::max() / 2;
  if (left > kMaxTimer) return std::optional<std::chrono::nanoseconds>();
  return std::optional<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(left)));
}

Middleware request_deadline() {
  return [](Request& req, const Handler& next) -> asio::awaitable<Response> {
    auto header = req.header("X-Request-Deadline");
    if (!header) co_return co_await next(req);
    auto left = parse_deadline(*header, system_now_ns());
    if (!left) co_return parse_error_response(left.error());
    // The outer result holds a parse error, the inner optional a missing limit: here the handler
    // runs with no race at all.
    if (!*left) co_return co_await next(req);

    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex);
    // The handler runs as its own task so that the answer need not wait for it to notice
    // its cancellation; it keeps the request alive for as long as it runs.
    asio::co_spawn(
        ex,
        [race, next, keep = req.shared_from_this()]() -> asio::awaitable<void> {
          try {
            race->response = co_await next(*keep);
          } catch (...) {
            // Kept so that the waiting coroutine can rethrow it to its caller, as a direct call of
            // next would.
            race->failure = std::current_exception();
          }
          race->done = true;
          race->event.notify();
        },
        asio::bind_cancellation_slot(race->cancel.slot(), asio::detached));

    asio::steady_timer timer(ex);
    timer.expires_after(**left);
    timer.async_wait([race](boost::system::error_code ec) {
      // Cancelling the timer also completes this wait, with an error that must not count as
      // expiry.
      if (ec) return;
      race->expired = true;
      race->event.notify();
    });
    while (!race->done && !race->expired) co_await race->event.wait();
    // Looked at before expiry, so an answer that is ready wins even when both flags are set.
    if (race->done) {
      timer.cancel();
      if (race->failure) std::rethrow_exception(race->failure);
      co_return std::move(*race->response);
    }
    race->cancel.emit(asio::cancellation_type::terminal);
    co_return error_body_response(Status::request_timeout, "request-timeout", "Deadline exceeded");
  };
}

}  // namespace vex::http
