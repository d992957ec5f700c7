// The service as curl reaches it: one request to a loopback port, its status and body, and the
// alias and delete token of an upload answered 201.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/media/media_fixtures.h"

namespace vex::testing {

struct Answer {
  unsigned status = 0;
  std::string body;
};

// curl with `args` for `path` on 127.0.0.1:`port`, bounded by `max_seconds`.
inline Answer curl(unsigned short port, const std::string& args, const std::string& path, int max_seconds = 120) {
  auto r = test_media::shell("curl -sS --max-time " + std::to_string(max_seconds) + " -w '\\n%{http_code}' " + args +
                             " " + test_media::quote("http://127.0.0.1:" + std::to_string(port) + path) + " 2>&1");
  Answer a;
  const std::size_t nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = static_cast<unsigned>(std::atoi(r.out.c_str() + nl + 1));
  a.body = r.out.substr(0, nl);
  return a;
}

struct Uploaded {
  std::string alias, token;
};

// The alias and delete token of a 201 answer, none otherwise.
inline std::optional<Uploaded> uploaded(const Answer& a) {
  if (a.status != 201) return std::nullopt;
  auto json = nlohmann::json::parse(a.body, nullptr, false);
  if (!json.is_object() || !json.contains("files") || json["files"].empty()) return std::nullopt;
  return Uploaded{json["files"][0].value("file", ""), json["files"][0].value("delete_token", "")};
}

}  // namespace vex::testing
