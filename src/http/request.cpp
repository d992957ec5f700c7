/*
 * Gives views of the request's target, headers and path parameters, and holds the decoding and
 * redaction helpers for text taken from a target. The accessors return views into the request, so
 * these must not outlive it or a change to the part they point at.
 */
#include "http/request.h"

#include <boost/beast/http/field.hpp>

#include "core/hex.h"
#include "core/utf8.h"

namespace vex::http {

std::string_view Request::path() const {
  std::string_view t = target();
  auto q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string_view Request::query_string() const {
  std::string_view t = target();
  // The first "?" ends the path: "/a?b?c" has the query string "b?c".
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = head_.find(name);
  if (it == head_.end()) return std::nullopt;
  return it->value();
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::string redacted_target(std::string_view target) {
  constexpr std::string_view prefix = "/image/delete/";
  if (target.substr(0, prefix.size()) != prefix) return std::string(target);
  std::string_view rest = target.substr(prefix.size());
  // Only the token segment is replaced: "/image/delete/tok/cat.png?x=1" becomes
  // "/image/delete/[redacted]/cat.png?x=1".
  auto end = rest.find_first_of("/?");
  std::string out(prefix);
  out += "[redacted]";
  if (end != std::string_view::npos) out += rest.substr(end);
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plus_is_blank && text[i] == '+') {
      out.push_back(' ');
      continue;
    }
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex::digit_value(text[i + 1]), lo = hex::digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes the whole escape, and decoded output is
        // not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_decode_text(std::string_view text, bool plus_is_blank) {
  std::string decoded = percent_decode(text, plus_is_blank);
  // Checked after the whole text is decoded, since one character can span several escapes, as in
  // "%C3%A9".
  if (utf8::is_valid(decoded)) return decoded;
  return utf8::decode_lossy(std::span(reinterpret_cast<const std::uint8_t*>(decoded.data()), decoded.size()));
}

}  // namespace vex::http
