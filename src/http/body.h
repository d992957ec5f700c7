// BodyStream: a pull-based stream of body chunks, used for request bodies read from the socket
// and for streamed response bodies.
//
// next() yields the next chunk, an error that ends the stream, or nullopt at the end. A
// stream is read by one coroutine at a time, on the worker thread that owns it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace vex::http {

// A chunk of body bytes.
using Chunk = std::string;

// Why a body stream ended early: a broken connection, a malformed chunked encoding, or a
// failure of the source of a streamed response.
struct BodyError {
  std::string message;
};

using BodyItem = std::optional<Result<Chunk, BodyError>>;

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<BodyItem> next() = 0;
};

using BodyPtr = std::unique_ptr<BodyStream>;

// Reads a body to its end and returns every byte; stops at the first error. Bounded by limit:
// more bytes than limit give an error whose message is "payload too large".
boost::asio::awaitable<Result<std::string, BodyError>> read_to_end(BodyStream& body,
                                                                   std::size_t limit);

}  // namespace vex::http
