// Request bodies for the multipart tests: fixed bytes cut into chunks of a given size, or a
// body that fails after its bytes.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/body.h"
#include "multipart/parser.h"

namespace vex::multipart_test {

struct ChunkBody final : rivlet::Stream<Result<Bytes, http::PayloadError>> {
  ChunkBody(std::string bytes, std::size_t chunk, bool fail_at_end)
      : bytes(std::move(bytes)), chunk(chunk), fail_at_end(fail_at_end) {}
  boost::asio::awaitable<std::optional<Result<Bytes, http::PayloadError>>> next() override {
    using Item = Result<Bytes, http::PayloadError>;
    if (at >= bytes.size()) {
      if (fail_at_end) {
        fail_at_end = false;
        co_return std::optional<Item>(Item(Err(http::PayloadError("connection reset"))));
      }
      if (ended) *ended = true;
      co_return std::nullopt;
    }
    std::size_t n = std::min(chunk, bytes.size() - at);
    Bytes b = Bytes::copy_from(std::string_view(bytes).substr(at, n));
    at += n;
    co_return std::optional<Item>(Item(std::move(b)));
  }
  std::string bytes;
  std::size_t chunk;
  bool fail_at_end;
  std::size_t at = 0;
  bool* ended = nullptr;  // set once the body has been asked past its last byte
};

inline http::BodyPtr body_of(std::string bytes, std::size_t chunk = 1 << 16, bool fail_at_end = false,
                             bool* ended = nullptr) {
  auto body = std::make_unique<ChunkBody>(std::move(bytes), chunk, fail_at_end);
  body->ended = ended;
  return body;
}

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VEXILO_MULTIPART_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A body with the given parts (headers block text, content) and boundary "XyZ".
struct TestPart {
  std::string headers;
  std::string content;
};
inline std::string make_body(const std::vector<TestPart>& parts, bool close = true) {
  std::string out;
  for (const auto& p : parts) out += "--XyZ\r\n" + p.headers + "\r\n\r\n" + p.content + "\r\n";
  if (close) out += "--XyZ--\r\n";
  return out;
}
inline std::string file_headers(const std::string& name, const std::string& filename) {
  return "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"";
}
inline std::string text_headers(const std::string& name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"";
}

}  // namespace vex::multipart_test
