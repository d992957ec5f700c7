// Byte ranges: the request's Range header (with its If-Range validator), the satisfiable part
// of a byte-range byte_range, the Content-Range value, and the two ways of serving one range
// (from bytes held in memory, or from the store), plus the HTTP date of Last-Modified.
//
// The header is parsed here, not by the HTTP library: a header that is absent or does not
// parse counts as absent, and the unit "bytes" is compared case-sensitively, so "Bytes=0-5"
// is a header of another unit. A header of another unit, or one whose If-Range names another
// version of the file, is ignored: the answer is the whole file (RFC 9110 sections 14.2 and
// 13.1.5). All arithmetic is unsigned 64-bit and clamps against the total length, so no bound
// overflows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/result.h"
#include "http/body.h"
#include "http/request.h"
#include "store/store.h"
#include "stream/stream.h"

namespace vex::handlers::range {

// One item of a bytes range header.
struct RangeItem {
  enum class Kind : std::uint8_t {
    Closed,  // first-last, both inclusive, first <= last
    Open,    // first-  : from first to the end
    Suffix,  // -n      : the last n bytes
  };
  Kind kind = Kind::Closed;
  std::uint64_t first = 0;  // Closed, Open
  std::uint64_t last = 0;   // Closed; n for Suffix

  static RangeItem closed(std::uint64_t f, std::uint64_t l) { return {Kind::Closed, f, l}; }
  static RangeItem open(std::uint64_t f) { return {Kind::Open, f, 0}; }
  static RangeItem suffix(std::uint64_t n) { return {Kind::Suffix, 0, n}; }

  // Reads one trimmed item ("0-99", "990-", "-10"); none when it does not read.
  static std::optional<RangeItem> parse(std::string_view item);
  // "FromTo(0, 99)", "AllFrom(990)", "Last(10)".
  std::string debug() const;

  friend bool operator==(const RangeItem&, const RangeItem&) = default;
};

// A parsed Range header: byte-range byte_ranges in the order given, or a unit of another name.
struct HttpRange {
  struct ByteSpecs {
    std::vector<RangeItem> byte_ranges;  // at least one
    friend bool operator==(const ByteSpecs&, const ByteSpecs&) = default;
  };
  struct Unregistered {
    std::string unit;
    std::string rest;
    friend bool operator==(const Unregistered&, const Unregistered&) = default;
  };
  std::variant<ByteSpecs, Unregistered> value;
  // The request's If-Range, trimmed, when it sent one: the range applies only to the version
  // of the file it names.
  std::optional<std::string> if_range;

  // None when the value does not parse; the If-Range is the request's, not the value's.
  static std::optional<HttpRange> parse(std::string_view value);
  std::string debug() const;

  friend bool operator==(const HttpRange&, const HttpRange&) = default;
};

// The request's Range header, parsed, with its If-Range; none when absent or not parsable.
std::optional<HttpRange> range_header(const http::Request& req);

// The range to serve of a file last modified at `modified`: none (the whole file) for no
// range, a range of another unit, or one whose If-Range is not exactly the file's
// Last-Modified (an entity tag never matches: files carry none).
std::optional<HttpRange> applicable(std::optional<HttpRange> range, std::chrono::system_clock::time_point modified);

// The span-field text of an optional header: "None" or "Some(Bytes([...]))".
std::string debug(const std::optional<HttpRange>& range);

// The inclusive (first, last) of the byte_range against a total length, or none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> satisfiable_range(const RangeItem& byte_range,
                                                                         std::uint64_t total);

// The one byte_range of a bytes header with exactly one byte_range; none for several byte_ranges or another unit.
std::optional<RangeItem> single_bytes_range(const HttpRange& range);

// "bytes first-last/length", or none when the byte_range is not satisfiable against length.
std::optional<std::string> to_content_range(const RangeItem& byte_range, std::uint64_t length);

// The Content-Range of a 416: "bytes */length".
std::string unsatisfied_content_range(std::uint64_t length);

// A body of one chunk, bytes first to last of the buffer; the Range error when the byte_range is
// not satisfiable against `length` (the buffer's length).
Result<http::ResponseBodyPtr, Error> chop_bytes(const RangeItem& byte_range, Bytes bytes,
                                                std::uint64_t length);

// The store's stream as a response body: failures converted to service errors, small reads
// gathered into larger chunks.
http::ResponseBodyPtr body_of(store::IoStream stream);

// The store's stream of the satisfiable part of the byte_range; the Range error when there is none.
template <store::StoreBackend S>
boost::asio::awaitable<Result<http::ResponseBodyPtr, Error>> stream_store_range(
    RangeItem byte_range, S store, store::Identifier identifier, std::uint64_t length) {
  auto bounds = satisfiable_range(byte_range, length);
  if (!bounds) co_return Err(Error(kind::Range{}));
  auto [first, last] = *bounds;
  store::StoreResult<store::IoStream> opened =
      co_await store.to_stream(std::move(identifier), first, last + 1 - first);
  if (!opened.has_value()) co_return Err(Error(std::move(opened).error()));
  co_return body_of(std::move(opened).value());
}

// The IMF-fixdate of RFC 9110 ("Sun, 06 Nov 1994 08:49:37 GMT"), in whole seconds, with
// fixed English names whatever the locale.
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace vex::handlers::range
