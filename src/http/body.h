// Body streams: request bodies read from the socket, and streamed response bodies.
//
// Both are the service's byte streams (pull-based, one chunk at a time, nothing read ahead).
// A request body fails with a PayloadError (a broken connection, a malformed chunked
// encoding); a response body fails with the service Error, which aborts the response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/error.h"
#include "core/error_base.h"
#include "stream/byte_stream.h"

namespace vex::http {

// The HTTP layer could not deliver the request body.
class PayloadError final : public ErrorBase {
 public:
  explicit PayloadError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::string log_form() const override { return "PayloadError(\"" + message_ + "\")"; }

 private:
  std::string message_;
};

using BodyItem = std::optional<Result<Bytes, PayloadError>>;
using BodyStream = rivlet::Stream<Result<Bytes, PayloadError>>;
using BodyPtr = ByteStream<PayloadError>;

// A request body that its connection can settle once nobody reads it any more: settle()
// takes in at once what has arrived of it, and whatever it could not take in closes the
// connection after the answer; true when nothing is left for a drain to read.
class SettlingBody : public BodyStream {
 public:
  virtual bool settle() = 0;
};

using ResponseItem = std::optional<Result<Bytes, Error>>;
using ResponseStream = rivlet::Stream<Result<Bytes, Error>>;
using ResponseBodyPtr = ByteStream<Error>;

// Reads a body to its end and returns every byte; stops at the first error. More bytes than
// limit give the error "payload too large".
boost::asio::awaitable<Result<std::string, PayloadError>> read_to_end(BodyStream& body,
                                                                      std::size_t limit);

}  // namespace vex::http
