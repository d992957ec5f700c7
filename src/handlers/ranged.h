// The responses that carry a stored file's bytes: the whole file or one byte range, streamed
// from the store with the fixed cache headers, and the HEAD form with the same status and
// headers and no body.
//
// Callers resolve the file and its details first and decide on redirects; these operations
// ask the store for a length and a stream and nothing else. The per-chunk stall limit of the
// body is the one of the HTTP layer's streamed responses, applied once. GET bodies carry
// their length (Content-Length), so the server frames them by length rather than chunked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/details.h"
#include "core/error.h"
#include "core/mime.h"
#include "core/result.h"
#include "handlers/range.h"
#include "http/json_response.h"
#include "http/response.h"
#include "store/store.h"

namespace vex::handlers {

// Every file response may be cached for a week and never changes under its name.
inline constexpr std::uint32_t kFileMaxAge = 604800;

// Sets Last-Modified, Cache-Control, Accept-Ranges and Content-Type on the prepared builder.
http::Response prepare_cached_response(http::Response builder, const MediaType& media_type,
                                       std::uint32_t max_age,
                                       std::chrono::system_clock::time_point modified);

// The builder with the cache headers and the streamed body.
http::Response cached_stream_response(http::Response builder, http::ResponseBodyPtr stream,
                                      const MediaType& media_type, std::uint32_t max_age,
                                      std::chrono::system_clock::time_point modified);

namespace detail {

// The status, and for a 206 its Content-Range and Content-Length, of a ranged request; the Range error for a
// header this service does not serve (several byte_ranges).
struct RangedHead {
  http::Response builder;
  std::optional<range::RangeItem> byte_range;  // set for a 206
  std::uint64_t length = 0;
};

template <store::StoreBackend S>
boost::asio::awaitable<Result<RangedHead, Error>> ranged_head(const S& store,
                                                              const store::Identifier& identifier,
                                                              const range::HttpRange& range) {
  std::optional<range::RangeItem> byte_range = range::single_bytes_range(range);
  if (!byte_range) co_return Err(Error(kind::Range{}));
  store::StoreResult<std::uint64_t> length = co_await store.len(identifier);
  if (!length.has_value()) co_return Err(Error(std::move(length).error()));
  std::optional<std::string> content_range = range::to_content_range(*byte_range, *length);
  if (!content_range) {
    http::Response unsatisfied(http::Status::range_not_satisfiable);
    unsatisfied.head.set(http::beast_http::field::content_range, range::unsatisfied_content_range(*length));
    co_return RangedHead{std::move(unsatisfied), {}, *length};
  }
  http::Response builder(http::Status::partial_content);
  builder.head.set(http::beast_http::field::content_range, *content_range);
  auto bounds = range::satisfiable_range(*byte_range, *length);
  builder.head.set(http::beast_http::field::content_length, std::to_string(bounds->second + 1 - bounds->first));
  co_return RangedHead{std::move(builder), byte_range, *length};
}

}  // namespace detail

// GET: the whole file (200, or 404 when `not_found`), or one range (206, or 416 with an
// empty body when the range is not satisfiable); a range that does not apply to the file
// (range::applicable) is the whole file.
template <store::StoreBackend S>
boost::asio::awaitable<Result<http::Response, Error>> ranged_file_response(
    S store, store::Identifier identifier, std::optional<range::HttpRange> range, Details details,
    bool not_found) {
  range = range::applicable(std::move(range), details.system_time());
  http::Response builder;
  http::ResponseBodyPtr body;
  if (range) {
    Result<detail::RangedHead, Error> head = co_await detail::ranged_head(store, identifier, *range);
    if (!head.has_value()) co_return Err(std::move(head).error());
    builder = std::move(head.value().builder);
    if (head.value().byte_range) {
      Result<http::ResponseBodyPtr, Error> stream =
          co_await range::stream_store_range(*head.value().byte_range, store, identifier, head.value().length);
      if (!stream.has_value()) co_return Err(std::move(stream).error());
      body = std::move(stream).value();
    }
  } else {
    // The length goes out as the body's framing: clients that split a download into ranges
    // (or seek in media) need the size of the whole file from its first answer.
    store::StoreResult<std::uint64_t> length = co_await store.len(identifier);
    if (!length.has_value()) co_return Err(Error(std::move(length).error()));
    store::StoreResult<store::IoStream> whole = co_await store.to_stream(identifier, std::nullopt, std::nullopt);
    if (!whole.has_value()) co_return Err(Error(std::move(whole).error()));
    body = range::body_of(std::move(whole).value());
    builder = http::Response(not_found ? http::Status::not_found : http::Status::ok);
    builder.head.set(http::beast_http::field::content_length, std::to_string(*length));
  }
  if (!body) co_return prepare_cached_response(std::move(builder), details.media_type(), kFileMaxAge,
                                               details.system_time());
  co_return cached_stream_response(std::move(builder), std::move(body), details.media_type(), kFileMaxAge,
                                   details.system_time());
}

// HEAD: the headers GET would send, Content-Length included, so the store is asked for the
// file's length: a file gone from the store fails HEAD as it fails GET.
template <store::StoreBackend S>
boost::asio::awaitable<Result<http::Response, Error>> ranged_file_head_response(
    S store, store::Identifier identifier, std::optional<range::HttpRange> range, Details details) {
  range = range::applicable(std::move(range), details.system_time());
  http::Response builder(http::Status::ok);
  if (range) {
    Result<detail::RangedHead, Error> head = co_await detail::ranged_head(store, identifier, *range);
    if (!head.has_value()) co_return Err(std::move(head).error());
    builder = std::move(head.value().builder);
  } else {
    store::StoreResult<std::uint64_t> length = co_await store.len(identifier);
    if (!length.has_value()) co_return Err(Error(std::move(length).error()));
    builder.head.set(http::beast_http::field::content_length, std::to_string(*length));
  }
  co_return prepare_cached_response(std::move(builder), details.media_type(), kFileMaxAge,
                                    details.system_time());
}

}  // namespace vex::handlers
