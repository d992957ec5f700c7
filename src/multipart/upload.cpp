/*
 * Handles part content outside the templates: it picks a usable file name, converts text to
 * numbers, and moves a part's chunks either into a channel for a file callback or into memory.
 * file_producer passes chunks on while the callback runs; read_form_data gathers the whole part
 * before converting it. Both own their part and count its bytes against a limit, but an oversized
 * file stops the reading at once, while an oversized field is still read to its end.
 */
#include "multipart/upload.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vex::multipart {

std::optional<std::string> last_filename_component(std::string_view filename) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The bound includes size() because a trailing slash leaves at there; the piece is then empty
  // and skipped, so a/b/ yields b.
  while (at <= filename.size()) {
    std::size_t slash = filename.find('/', at);
    std::string_view piece = filename.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Repeated and trailing separators are ignored, and so are "." after the first one.
    if (!piece.empty() && !(piece == "." && !parts.empty())) parts.push_back(piece);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  // A "." can be last only when it is the sole component kept, since later ones were skipped
  // above.
  if (last == "." || last == "..") return std::nullopt;
  // File names end up in JSON answers and logs: refuse what is not text.
  if (!utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked by hand because the plus is stripped before from_chars, which would otherwise read +-5
  // as -5.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a minus but no plus. The minus stays attached so that the lowest value,
  // -9223372036854775808, still fits; 9223372036854775808 overflows and gives none.
  std::string_view number = (!text.empty() && text.front() == '+') ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  auto lower_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
  };
  if (lower_eq(body, "inf") || lower_eq(body, "infinity")) return negative ? -INFINITY : INFINITY;
  if (lower_eq(body, "nan")) return negative ? -NAN : NAN;
  // Digits, a point with digits after it, or both; then an optional exponent.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters refuse the text, including forms strtod itself would take, such as 0x1p3.
  if (i != body.size()) return std::nullopt;
  // The grammar is checked; strtod rounds to nearest, overflowing to infinity.
  double v = std::strtod(std::string(body).c_str(), nullptr);
  // Negating at the end keeps the sign of zero, so -0 gives negative zero.
  return negative ? -v : v;
}

namespace detail {

void trace_event(const char* message) { VEX_EVENT(trace::Level::Trace, kUploadTarget, "{}", message); }
void debug_event(const char* message) { VEX_EVENT(trace::Level::Debug, kUploadTarget, "{}", message); }

boost::asio::awaitable<bool> file_producer(PartPtr part, std::uint64_t limit, FileSender tx,
                                           std::shared_ptr<Flag> crossed) {
  std::uint64_t count = 0;
  while (auto item = co_await part->next()) {
    trace_event("Bytes from field");
    if (!item->has_value()) {
      auto sent = co_await tx.send(Err(FormError::from_multipart(std::move(*item).error())));
      (void)sent;
      continue;
    }
    count += item->value().size();
    // A part of exactly limit bytes passes. With a limit of 10 and two 6-byte chunks, the first is
    // delivered and the second, bringing the count to 12, is not. The flag goes up before the
    // send, which may have to wait for a callback that is not reading; stream_file_part is racing
    // on that flag.
    if (count > limit) {
      // The rest of the part is never read: the request ends with this error.
      crossed->raise();
      auto sent = co_await tx.send(Err(FormError(FormError::Kind::FileSize)));
      (void)sent;
      break;
    }
    auto sent = co_await tx.send(Result<Bytes, FormError>(std::move(*item).value()));
    // A callback that stopped reading: the rest of the part is skipped with the part.
    if (!sent.has_value()) break;
  }
  tx.reset();
  debug_event("Finished consuming field");
  // False means the limit was passed; a callback that stopped reading early still gives true.
  co_return !crossed->raised;
}

boost::asio::awaitable<Result<std::variant<Bytes, std::string, std::int64_t, double>, FormError>>
read_form_data(PartPtr part, int kind, std::uint64_t max_size) {
  using K = Field<int>::Kind;
  // Field<T>::Kind is a separate type for each T, so the kind arrives as an int and is read
  // through Field<int>, whose enumerators have the same values.
  const K leaf = static_cast<K>(kind);
  VEX_EVENT(trace::Level::Trace, kUploadTarget, "In handle_form_data, term: {}", Field<int>::leaf(leaf).log_form());
  std::string kept;
  bool crossed = false;
  std::optional<MultipartError> failed;
  while (auto item = co_await part->next()) {
    trace_event("bytes from field");
    // Whichever trouble comes first decides the error: after crossing the limit a stream failure
    // is no longer recorded, and after a failure sizes are no longer checked.
    if (crossed) {
      trace_event("Dropping oversized bytes");
    } else if (failed) {
      trace_event("Draining field while error exists");
    } else if (!item->has_value()) {
      failed = std::move(*item).error();
    } else if (kept.size() + item->value().size() <= max_size) {
      kept.append(item->value().view());
    } else {
      // The crossing chunk is dropped whole, so kept never exceeds max_size.
      crossed = true;
    }
  }
  debug_event("Finished consuming field");
  if (failed) co_return Err(FormError::from_multipart(std::move(*failed)));
  if (crossed) co_return Err(FormError(FormError::Kind::FieldSize));
  // Returned ahead of the UTF-8 check, as raw bytes may hold anything; the remaining kinds need
  // text.
  if (leaf == K::Bytes) co_return Bytes::from_string(std::move(kept));
  if (!utf8::is_valid(kept)) co_return Err(FormError(FormError::Kind::ParseField, DynError::msg("invalid utf-8 sequence")));
  if (leaf == K::Text) co_return std::move(kept);
  if (leaf == K::Int) {
    auto v = parse_int(kept);
    if (!v) co_return Err(FormError(FormError::Kind::ParseInt, DynError::msg("invalid digit found in string")));
    co_return *v;
  }
  // Float is what remains: match_field yields no Array or Map leaf, and process_part sends File
  // elsewhere.
  auto v = parse_float(kept);
  if (!v) co_return Err(FormError(FormError::Kind::ParseFloat, DynError::msg("invalid float literal")));
  co_return *v;
}

}  // namespace detail

}  // namespace vex::multipart
