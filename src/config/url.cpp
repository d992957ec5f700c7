/*
 * Splits a URL into its parts, normalises them and joins them again. Url::parse cuts the scheme
 * from the front, then the fragment and query from the end, then the authority, and what remains
 * is the path. The parts are stored already percent-encoded where that applies, so serialize only
 * concatenates them. parse caches that text last, and str() and operator== read the cached copy.
 * without_password builds its text from an edited copy, leaving the object unchanged.
 */
#include "config/url.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace vex::config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Percent-encodes control bytes, space, non-ASCII bytes and the listed characters.
std::string encode(std::string_view in, std::string_view also) {
  // '%' is not encoded unless listed, and no caller lists it, so text that is already encoded
  // stays as it is: "%40" doesn't turn into "%2540".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (c <= 0x20 || c >= 0x7f || also.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<Url, std::string> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url u;
  size_t colon = input.find(':');
  if (input.empty() || !is_alpha(input[0]) || colon == std::string::npos)
    return Err(std::string("relative URL without a base"));
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return Err(std::string("relative URL without a base"));
    u.scheme_ += lower(c);
  }
  std::string_view rest(input);
  rest.remove_prefix(colon + 1);
  const bool special = is_special(u.scheme_);

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment_ = encode(rest.substr(hash + 1), "\"<>`");
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query_ = encode(rest.substr(q + 1), special ? "\"#<>'" : "\"#<>");
    rest = rest.substr(0, q);
  }

  std::string_view authority;
  if (u.scheme_ == "file") {
    // file:///path has an empty host; file:/path none at all.
    u.has_authority_ = true;
    if (rest.substr(0, 2) == "//" || rest.substr(0, 2) == "\\\\") {
      rest.remove_prefix(2);
      size_t end = rest.find_first_of("/\\");
      authority = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  } else if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // Special schemes also accept a backslash as the end of the authority; other schemes end it at
    // '/' only.
    size_t end = rest.find_first_of("/\\");
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.has_authority_ = true;
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.has_authority_ = true;
  }

  if (u.has_authority_) {
    // The last '@' ends the user details and the first ':' splits them, so "u:p@ss@h" gives user
    // u, password "p%40ss" and host h.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto c = userinfo.find(':');
      u.username_ = encode(userinfo.substr(0, c), "\"#<>?`{}/:;=@[\\]^|");
      if (c != std::string_view::npos)
        u.password_ = encode(userinfo.substr(c + 1), "\"#<>?`{}/:;=@[\\]^|");
    }
    std::string_view host = authority;
    std::string_view port_text;
    bool has_port = false;
    // Bracketed addresses are handled apart because their own colons would confuse the search for
    // a port.
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return Err(std::string("invalid IPv6 address"));
      std::string inner(host.substr(1, close - 1));
      std::array<unsigned char, 16> bytes{};
      if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1)
        return Err(std::string("invalid IPv6 address"));
      char buf[INET6_ADDRSTRLEN] = {};
      // Writing the parsed bytes back gives equal addresses one spelling: "[0:0:0:0:0:0:0:1]"
      // becomes "[::1]".
      inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
      u.host_ = "[" + std::string(buf) + "]";
      std::string_view after = host.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return Err(std::string("invalid port number"));
        port_text = after.substr(1);
        has_port = true;
      }
    } else {
      // Only the last colon introduces a port; an earlier one stays in the host and is refused
      // below, as in "a:b:80".
      if (auto c = host.rfind(':'); c != std::string_view::npos) {
        port_text = host.substr(c + 1);
        host = host.substr(0, c);
        has_port = true;
      }
      for (char c : host) {
        if (static_cast<unsigned char>(c) <= 0x20 ||
            std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
          return Err(std::string("invalid domain character"));
        u.host_ += special ? lower(c) : c;
      }
    }
    if (u.host_.empty() && special && u.scheme_ != "file") return Err(std::string("empty host"));
    // A colon with nothing after it is accepted and means no port.
    if (has_port && !port_text.empty()) {
      unsigned long p = 0;
      // Digits are checked first because from_chars stops quietly at the first other character and
      // would read "80x" as 80.
      for (char c : port_text)
        if (!is_digit(c)) return Err(std::string("invalid port number"));
      auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
      if (ec != std::errc() || p > 65535) return Err(std::string("invalid port number"));
      // A scheme without a default compares unequal to any number, so its port is kept: https
      // drops 443, while an unlisted scheme keeps 5432.
      if (default_port(u.scheme_) != static_cast<uint16_t>(p)) u.port_ = static_cast<uint16_t>(p);
    }
  }

  std::string path(rest);
  if (special) {
    for (char& c : path)
      if (c == '\\') c = '/';
    if (path.empty()) path = "/";
  }
  u.path_ = encode(path, "\"<>`{}");
  // Must stay after the last change to a part, or the cached text would no longer match the
  // fields.
  u.serialized_ = u.serialize(true);
  return u;
}

std::string Url::serialize(bool with_password) const {
  std::string out = scheme_ + ":";
  if (has_authority_) {
    out += "//";
    // The '@' is written even if the password is left out, so a URL with only a password shows as
    // "//@host".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty() && with_password) out += ":" + password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::without_password() const {
  Url copy = *this;
  // A database URL may also carry its password as a query parameter.
  if (copy.query_) {
    std::string kept;
    std::string_view q(*copy.query_);
    while (true) {
      size_t amp = q.find('&');
      std::string_view pair = q.substr(0, amp);
      // Nine characters cover the name and its '=', so "password2=x" is kept: "a=1&password=x&b=2"
      // becomes "a=1&b=2".
      if (pair.substr(0, 9) != "password=" && pair != "password") {
        if (!kept.empty()) kept += '&';
        kept += pair;
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    // The query stays set even when nothing is kept, so "?password=x" leaves a bare "?".
    copy.query_ = kept;
  }
  return copy.serialize(false);
}

}  // namespace vex::config
