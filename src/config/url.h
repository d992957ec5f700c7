// Url: an absolute URL held parsed, serialised the way the URL Standard (WHATWG) does for
// the forms configuration uses: the scheme and the host of special schemes in lower case,
// default ports dropped, an empty path of a special scheme written as "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vex::config {

class Url {
 public:
  // The URL, or the parser's complaint ("relative URL without a base", "empty host", ...).
  static Result<Url, std::string> parse(std::string_view text);

  // The serialised form.
  const std::string& str() const { return serialized_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  bool has_password() const { return !password_.empty(); }
  const std::string& host() const { return host_; }
  std::optional<uint16_t> port() const { return port_; }

  // The serialised form without the password (in the user part or as a "password" query
  // parameter), for debug text and logs.
  std::string without_password() const;

  friend bool operator==(const Url& a, const Url& b) { return a.serialized_ == b.serialized_; }

 private:
  std::string serialize(bool with_password) const;

  std::string scheme_;
  bool has_authority_ = false;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string serialized_;
};

}  // namespace vex::config
