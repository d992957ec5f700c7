/*
 * Parses media type text into a type, a subtype and parameters, and writes it back in a uniform
 * form. MediaType::parse drives a small Reader over the text and stops at the first fault with its
 * position. Type, subtype and parameter names are lowercased on the way in, which lets later
 * lookups compare them exactly; parameter values keep their case.
 */
#include "core/mime.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace vex {

namespace {

// RFC 9110 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// A cursor over the text. peek and advance do not check for the end, so callers test done() first.
// token may return an empty view, which parse treats as a missing part; the views point into the
// caller's text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  std::size_t pos() const { return i_; }
  void skip_ows() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  std::string_view token() {
    std::size_t start = i_;
    while (!done() && is_tchar(peek())) ++i_;
    return s_.substr(start, i_ - start);
  }
  void advance() { ++i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::string MediaTypeError::message() const {
  return fmt::format("invalid media type: {} at position {}", what_, pos_);
}

std::string MediaTypeError::log_form() const {
  return fmt::format("MediaTypeError {{ what: {:?}, pos: {} }}", what_, pos_);
}

Result<MediaType, MediaTypeError> MediaType::parse(std::string_view text) {
  Reader r(text);
  MediaType m;
  // "Text/HTML; Charset=UTF-8" becomes type "text", subtype "html" and the parameter "charset"
  // with value "UTF-8".
  std::string_view type = r.token();
  if (type.empty()) return Err(MediaTypeError("expected a type name", r.pos()));
  if (r.done() || r.peek() != '/') return Err(MediaTypeError("expected '/'", r.pos()));
  r.advance();
  std::string_view sub = r.token();
  if (sub.empty()) return Err(MediaTypeError("expected a subtype name", r.pos()));
  m.type_ = lower(type);
  m.subtype_ = lower(sub);
  while (true) {
    r.skip_ows();
    if (r.done()) break;
    if (r.peek() != ';') return Err(MediaTypeError("expected ';'", r.pos()));
    r.advance();
    r.skip_ows();
    std::string_view name = r.token();
    // A semicolon must be followed by a parameter: "text/html;" fails here at position 10.
    if (name.empty()) return Err(MediaTypeError("expected a parameter name", r.pos()));
    // No whitespace is skipped around '=', so "a = b" is refused.
    if (r.done() || r.peek() != '=') return Err(MediaTypeError("expected '='", r.pos()));
    r.advance();
    std::string value;
    if (!r.done() && r.peek() == '"') {
      r.advance();
      bool closed = false;
      while (!r.done()) {
        char c = r.peek();
        r.advance();
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last character leaves closed false and ends in the unterminated
          // error.
          if (r.done()) break;
          c = r.peek();
          r.advance();
        }
        // Escaped characters are tested too. Without the unsigned cast, bytes from 0x80 up would
        // be negative where char is signed and count as control characters. The position is one
        // back because the reader has already moved past c.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          return Err(MediaTypeError("control character in a quoted value", r.pos() - 1));
        }
        value.push_back(c);
      }
      if (!closed) return Err(MediaTypeError("unterminated quoted value", r.pos()));
    } else {
      std::string_view v = r.token();
      // An empty value is accepted only in quotes, as "".
      if (v.empty()) return Err(MediaTypeError("expected a parameter value", r.pos()));
      value = std::string(v);
    }
    m.params_.emplace_back(lower(name), std::move(value));
  }
  return m;
}

// A text that does not parse ends the process, so this is for constants in the program and not for
// input.
MediaType MediaType::from_static(std::string_view text) {
  auto r = parse(text);
  if (!r) {
    std::fprintf(stderr, "bad built-in media type %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return std::move(r).value();
}

std::string_view MediaType::subtype() const {
  std::string_view s = subtype_;
  // Splits at the last '+': "svg+xml" gives "svg" here and "xml" from suffix(), and "a+b+c" gives
  // "a+b" and "c".
  auto plus = s.rfind('+');
  return plus == std::string_view::npos ? s : s.substr(0, plus);
}

std::optional<std::string_view> MediaType::suffix() const {
  std::string_view s = subtype_;
  auto plus = s.rfind('+');
  if (plus == std::string_view::npos) return std::nullopt;
  return s.substr(plus + 1);
}

std::optional<std::string_view> MediaType::param(std::string_view name) const {
  // Stored names are lowercase, so the wanted name has to be as well. If a name occurs twice, the
  // first value is returned, as a view into this object.
  std::string n = lower(name);
  for (const auto& [k, v] : params_) {
    if (k == n) return std::string_view(v);
  }
  return std::nullopt;
}

std::string MediaType::to_string() const {
  std::string out = essence();
  for (const auto& [k, v] : params_) {
    out += "; ";
    out += k;
    out += '=';
    // is_token is false for an empty value, so that is written as "" and can be parsed again.
    if (is_token(v)) {
      out += v;
    } else {
      out += '"';
      for (char c : v) {
        // Adds the backslash that parse removes: the value a"b is written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

std::string MediaType::log_form() const { return fmt::format("MediaType({:?})", to_string()); }

}  // namespace vex
