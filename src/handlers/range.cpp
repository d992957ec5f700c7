#include "handlers/range.h"

#include <ctime>

#include <fmt/format.h>

#include "file/file.h"

namespace vex::handlers::range {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A decimal unsigned 64-bit number and nothing else; none on overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A body of exactly one chunk.
class Once final : public http::ResponseStream {
 public:
  explicit Once(Bytes bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<http::ResponseItem> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return http::ResponseItem(std::move(bytes_));
  }

 private:
  Bytes bytes_;
  bool done_ = false;
};

// The store's chunks gathered into pieces of up to kGather bytes, so that the response
// pays its per-chunk costs (the stall timer, one socket write) per piece rather than per
// small read. A read error comes after the bytes gathered before it. A cancelled next()
// loses what it had gathered; the only canceller is the stall limit, which ends the body.
// Until it is first read, it hands over the file of a file stream instead.
class Gathered final : public http::ResponseStream, public file::FileSpanSource {
 public:
  static constexpr std::size_t kGather = 256 * 1024;
  explicit Gathered(store::IoStream inner) : inner_(std::move(inner)) {}

  std::optional<file::FileSpan> take_file_span() override {
    if (started_) return std::nullopt;
    return file::take_file_span(inner_.get());
  }

  boost::asio::awaitable<http::ResponseItem> next() override {
    started_ = true;
    if (pending_) {
      Error e = std::move(*pending_);
      pending_.reset();
      done_ = true;
      co_return http::ResponseItem(Err(std::move(e)));
    }
    if (done_) co_return std::nullopt;
    Bytes first;
    BytesMut more;
    while (first.size() + more.size() < kGather) {
      std::optional<Result<Bytes, IoError>> item = co_await inner_->next();
      if (!item) {
        done_ = true;
        break;
      }
      if (!item->has_value()) {
        Error e(std::move(*item).error());
        if (first.empty()) {
          done_ = true;
          co_return http::ResponseItem(Err(std::move(e)));
        }
        pending_.emplace(std::move(e));
        break;
      }
      Bytes chunk = std::move(*item).value();
      if (chunk.empty()) continue;
      if (first.empty()) {
        first = std::move(chunk);
        continue;
      }
      if (more.empty()) {
        more.reserve(kGather);
        more.extend(first.span());
      }
      more.extend(chunk.span());
    }
    if (!more.empty()) co_return http::ResponseItem(std::move(more).freeze());
    if (first.empty()) co_return std::nullopt;
    co_return http::ResponseItem(std::move(first));
  }

 private:
  store::IoStream inner_;
  std::optional<Error> pending_;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

std::optional<RangeItem> RangeItem::parse(std::string_view item) {
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view from = item.substr(0, dash), to = item.substr(dash + 1);
  if (from.empty()) {
    auto n = number(to);
    if (!n) return std::nullopt;
    return suffix(*n);
  }
  auto f = number(from);
  if (!f) return std::nullopt;
  if (to.empty()) return open(*f);
  auto l = number(to);
  if (!l || *f > *l) return std::nullopt;
  return closed(*f, *l);
}

std::string RangeItem::debug() const {
  switch (kind) {
    case Kind::Closed: return fmt::format("FromTo({}, {})", first, last);
    case Kind::Open: return fmt::format("AllFrom({})", first);
    case Kind::Suffix: return fmt::format("Last({})", last);
  }
  return {};
}

std::optional<HttpRange> HttpRange::parse(std::string_view value) {
  const auto eq = value.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view unit = value.substr(0, eq), rest = value.substr(eq + 1);
  if (unit == "bytes") {
    ByteSpecs out;
    std::size_t pos = 0;
    for (;;) {
      const auto comma = rest.find(',', pos);
      const std::string_view item =
          trim(rest.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (!item.empty())
        if (auto byte_range = RangeItem::parse(item)) out.byte_ranges.push_back(*byte_range);
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (out.byte_ranges.empty()) return std::nullopt;
    return HttpRange{std::move(out)};
  }
  if (unit.empty() || rest.empty()) return std::nullopt;
  return HttpRange{Unregistered{std::string(unit), std::string(rest)}};
}

std::string HttpRange::debug() const {
  if (const auto* u = std::get_if<Unregistered>(&value))
    return fmt::format("Unregistered {{ unit: \"{}\", set: \"{}\" }}", u->unit, u->rest);
  std::string out = "Bytes([";
  const auto& byte_ranges = std::get<ByteSpecs>(value).byte_ranges;
  for (std::size_t i = 0; i < byte_ranges.size(); ++i) {
    if (i) out += ", ";
    out += byte_ranges[i].debug();
  }
  return out + "])";
}

std::optional<HttpRange> range_header(const http::Request& req) {
  auto v = req.header("Range");
  if (!v) return std::nullopt;
  std::optional<HttpRange> range = HttpRange::parse(*v);
  if (range)
    if (auto validator = req.header("If-Range")) range->if_range.emplace(trim(*validator));
  return range;
}

std::optional<HttpRange> applicable(std::optional<HttpRange> range, std::chrono::system_clock::time_point modified) {
  if (!range || std::holds_alternative<HttpRange::Unregistered>(range->value)) return std::nullopt;
  if (range->if_range && *range->if_range != http_date(modified)) return std::nullopt;
  return range;
}

std::string debug(const std::optional<HttpRange>& range) {
  return range ? "Some(" + range->debug() + ")" : "None";
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> satisfiable_range(const RangeItem& byte_range,
                                                                         std::uint64_t total) {
  if (total == 0) return std::nullopt;
  switch (byte_range.kind) {
    case RangeItem::Kind::Closed:
      if (byte_range.first >= total || byte_range.last < byte_range.first) return std::nullopt;
      return std::pair{byte_range.first, std::min(byte_range.last, total - 1)};
    case RangeItem::Kind::Open:
      if (byte_range.first >= total) return std::nullopt;
      return std::pair{byte_range.first, total - 1};
    case RangeItem::Kind::Suffix:
      if (byte_range.last == 0) return std::nullopt;
      if (byte_range.last > total) return std::pair{std::uint64_t{0}, total - 1};
      return std::pair{total - byte_range.last, total - 1};
  }
  return std::nullopt;
}

std::optional<RangeItem> single_bytes_range(const HttpRange& range) {
  const auto* bytes = std::get_if<HttpRange::ByteSpecs>(&range.value);
  if (!bytes || bytes->byte_ranges.size() != 1) return std::nullopt;
  return bytes->byte_ranges.front();
}

std::optional<std::string> to_content_range(const RangeItem& byte_range, std::uint64_t length) {
  auto bounds = satisfiable_range(byte_range, length);
  if (!bounds) return std::nullopt;
  return fmt::format("bytes {}-{}/{}", bounds->first, bounds->second, length);
}

std::string unsatisfied_content_range(std::uint64_t length) { return fmt::format("bytes */{}", length); }

Result<http::ResponseBodyPtr, Error> chop_bytes(const RangeItem& byte_range, Bytes bytes,
                                                std::uint64_t length) {
  auto bounds = satisfiable_range(byte_range, length);
  if (!bounds) return Err(Error(kind::Range{}));
  Bytes part = bytes.slice(static_cast<std::size_t>(bounds->first),
                           static_cast<std::size_t>(bounds->second + 1));
  bytes = Bytes();
  return http::ResponseBodyPtr(std::make_unique<Once>(std::move(part)));
}

http::ResponseBodyPtr body_of(store::IoStream stream) { return std::make_unique<Gathered>(std::move(stream)); }

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                     months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vex::handlers::range
