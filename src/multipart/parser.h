// The multipart/form-data parser: an incremental state machine fed the request body chunk by
// chunk as it arrives. It never holds a part's content: part data comes out as slices of the
// chunks fed in (only a few bytes that might begin a boundary are kept across chunks), and
// only a part's header block is buffered, up to kMaxHeaderBytes.
//
// PartStream puts it over a request body: parts in body order, each with its own stream of
// chunks. The next part becomes available once the current one has been read to its end or
// dropped; a dropped part is skipped. After the first failure everything ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error_base.h"
#include "core/mime.h"
#include "core/result.h"
#include "http/body.h"
#include "rivlet/stream.h"

namespace vex::multipart {

inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxBoundary = 70;

// The body is not a well-formed multipart body, or (payload) the HTTP layer could not
// deliver it.
class MultipartError final : public ErrorBase {
 public:
  MultipartError(std::string message, bool payload = false)
      : message_(std::move(message)), payload_(payload) {}
  bool is_payload() const noexcept { return payload_; }
  std::string message() const override { return message_; }
  std::string log_form() const override {
    return std::string(payload_ ? "Payload" : "Multipart") + "(\"" + message_ + "\")";
  }

 private:
  std::string message_;
  bool payload_;
};

// What a part's headers say about it.
struct PartHeaders {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<MediaType> content_type;
};

// The boundary parameter of a multipart/form-data Content-Type, or the reason there is none.
Result<std::string, MultipartError> boundary_from_content_type(std::string_view content_type);

// Reads one part's header block (the lines between the boundary and the blank line).
Result<PartHeaders, MultipartError> parse_part_headers(std::string_view block);

class Parser {
 public:
  struct Event {
    enum class Kind { PartBegin, Data, PartEnd, Done, Failed } kind;
    PartHeaders headers;  // PartBegin
    Bytes data;           // Data
    std::string error;    // Failed
  };

  explicit Parser(std::string boundary);

  // Parses the chunk; appends what it found. Nothing is appended after Done or Failed.
  void feed(const Bytes& chunk, std::vector<Event>& out);
  // The end of the body: Failed unless the closing boundary was seen.
  void finish(std::vector<Event>& out);
  bool finished() const noexcept { return state_ == State::Done || state_ == State::Failed; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Done, Failed };

  // Searches `chunk` from `at` for the delimiter; emits what lies before it as data (in
  // Body) and returns the offset just past it, or none after keeping a possible partial
  // delimiter at the end.
  std::optional<std::size_t> scan(const Bytes& chunk, std::size_t at, std::vector<Event>& out);
  void fail(std::string message, std::vector<Event>& out);
  void emit_data(Bytes data, std::vector<Event>& out);

  std::string delimiter_;  // CRLF "--" boundary
  State state_ = State::Preamble;
  std::string carry_;      // bytes that may begin a delimiter, from the end of the last chunk
  std::string header_buf_;
  std::string after_delim_;  // the bytes after a delimiter: "--" or optional blanks and CRLF
};

class PartStream;

// One part: its headers and its content as a stream of chunks.
class Part final : public rivlet::Stream<Result<Bytes, MultipartError>> {
 public:
  ~Part() override;
  const PartHeaders& headers() const noexcept { return headers_; }
  boost::asio::awaitable<std::optional<Result<Bytes, MultipartError>>> next() override;

 private:
  friend class PartStream;
  struct Shared;
  Part(std::shared_ptr<Shared> shared, std::uint64_t index, PartHeaders headers)
      : shared_(std::move(shared)), index_(index), headers_(std::move(headers)) {}
  std::shared_ptr<Shared> shared_;
  std::uint64_t index_;
  PartHeaders headers_;
  bool ended_ = false;
};

using PartPtr = std::unique_ptr<Part>;

class PartStream {
 public:
  // The parts of `body`, delimited by `boundary`.
  PartStream(http::BodyPtr body, std::string boundary);
  // A part stream that yields only `error` (a request that is not multipart at all).
  explicit PartStream(MultipartError error);
  ~PartStream();
  PartStream(PartStream&&) noexcept;

  // The next part, once the current one has ended or been dropped; none at the end of the
  // body and after a failure has been reported.
  boost::asio::awaitable<std::optional<Result<PartPtr, MultipartError>>> next_part();

 private:
  std::shared_ptr<Part::Shared> shared_;
};

}  // namespace vex::multipart
