#include "handlers/ranged.h"

#include <fmt/format.h>

namespace vex::handlers {

http::Response prepare_cached_response(http::Response builder, const MediaType& media_type,
                                       std::uint32_t max_age,
                                       std::chrono::system_clock::time_point modified) {
  namespace f = http::beast_http;
  builder.head.set(f::field::last_modified, range::http_date(modified));
  builder.head.set(f::field::cache_control, fmt::format("public, max-age={}, immutable", max_age));
  builder.head.set(f::field::accept_ranges, "bytes");
  builder.head.set(f::field::content_type, media_type.to_string());
  // Stored bytes are served as the type their upload was validated as, never as what a
  // browser might guess from them.
  builder.head.set("X-Content-Type-Options", "nosniff");
  return builder;
}

http::Response cached_stream_response(http::Response builder, http::ResponseBodyPtr stream,
                                      const MediaType& media_type, std::uint32_t max_age,
                                      std::chrono::system_clock::time_point modified) {
  return http::streaming_response(prepare_cached_response(std::move(builder), media_type, max_age, modified),
                                  std::move(stream));
}

}  // namespace vex::handlers
