// libFuzzer target of the multipart parser. The input's first byte picks a chunk size; the
// rest is a body with the boundary "XyZ". The body is parsed twice, fed in those chunks and
// fed whole, and both parses must see the same parts, data and outcome. The header and
// Content-Type readers get the input as text as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "multipart/parser.h"

namespace {

using vex::multipart::Parser;

std::string summary(const std::string& body, std::size_t chunk) {
  Parser p("XyZ");
  std::vector<Parser::Event> events;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    p.feed(vex::Bytes::copy_from(std::string_view(body).substr(at, chunk)), events);
  }
  p.finish(events);
  std::string out;
  std::string data;
  for (const auto& e : events) {
    switch (e.kind) {
      case Parser::Event::Kind::PartBegin:
        out += "B[" + e.headers.name.value_or("-") + "|" + e.headers.filename.value_or("-") + "]";
        break;
      case Parser::Event::Kind::Data:
        if (e.data.empty()) std::abort();  // empty data events are never emitted
        data += e.data.view();
        break;
      case Parser::Event::Kind::PartEnd:
        out += "D" + std::to_string(data.size()) + ":" + data + "E";
        data.clear();
        break;
      case Parser::Event::Kind::Done: out += "Z"; break;
      case Parser::Event::Kind::Failed: out += "F" + data; break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 17 + 1;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (summary(body, chunk) != summary(body, body.size() + 1)) std::abort();
  (void)vex::multipart::parse_part_headers(body);
  (void)vex::multipart::boundary_from_content_type(body);
  return 0;
}
