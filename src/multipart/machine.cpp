/*
 * Parses a multipart/form-data body into events from chunks that may be cut at any byte. The
 * boundary from the Content-Type becomes a delimiter that scan looks for, while feed runs a state
 * machine from preamble to boundary line, headers, part data and back to the boundary line until
 * the closing one. Bytes of an unfinished delimiter, boundary line or header block are held
 * between calls, so chunks must come in order, with finish after the last to report a body cut
 * short.
 */
#include "multipart/parser.h"

#include <string.h>

#include <algorithm>


namespace vex::multipart {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header parameters: `; key=value` pairs, values as tokens or quoted strings. Inside quotes
// a backslash escapes only '"' and '\' (browsers send other backslashes as they are), and
// the %22, %0D and %0A that browsers write for '"', CR and LF are decoded.
struct Param {
  std::string key;
  std::string value;
};

std::string decode_browser_escapes(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape cut off at the end, such as "%2", stays as it is, and so do other escapes such as
    // %41.
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string_view code(s.data() + i + 1, 2);
      if (iequals(code, "22")) { out += '"'; i += 2; continue; }
      if (iequals(code, "0D")) { out += '\r'; i += 2; continue; }
      if (iequals(code, "0A")) { out += '\n'; i += 2; continue; }
    }
    out += s[i];
  }
  return out;
}

Result<std::vector<Param>, MultipartError> parse_params(std::string_view s) {
  std::vector<Param> out;
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  while (i < s.size()) {
    skip_ws();
    if (i < s.size() && s[i] == ';') {
      ++i;
      continue;
    }
    std::size_t k = i;
    while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
    std::string key(trim(s.substr(k, i - k)));
    for (char& c : key) c = lower(c);
    if (i >= s.size() || s[i] == ';') {
      if (!key.empty()) out.push_back({std::move(key), {}});
      continue;
    }
    ++i;  // '='
    skip_ws();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) {
          value += s[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return Err(MultipartError("unterminated quoted string in part header"));
      // Decoding waits until the closing quote is found, so a %22 inside the value cannot end it.
      // Text between the closing quote and the next ';' is skipped.
      value = decode_browser_escapes(std::move(value));
      while (i < s.size() && s[i] != ';') ++i;
    } else {
      std::size_t v = i;
      while (i < s.size() && s[i] != ';') ++i;
      value = std::string(trim(s.substr(v, i - v)));
    }
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 8187 ext-value: charset'language'percent-encoded; only UTF-8 is read.
std::optional<std::string> decode_ext_value(std::string_view v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (!iequals(v.substr(0, q1), "utf-8")) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    // A '%' with fewer than two characters after it is copied literally, but a full escape with a
    // bad digit rejects the whole value. "UTF-8''a%20b" yields "a b".
    if (v[i] == '%' && i + 2 < v.size()) {
      int h = hex_digit(v[i + 1]), l = hex_digit(v[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

Result<std::string, MultipartError> boundary_from_content_type(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  std::string_view type = trim(content_type.substr(0, semi));
  if (!iequals(type, "multipart/form-data")) {
    return Err(MultipartError("Content-Type is not multipart/form-data"));
  }
  if (semi == std::string_view::npos) return Err(MultipartError("no boundary in Content-Type"));
  auto params = parse_params(content_type.substr(semi + 1));
  if (!params.has_value()) return Err(std::move(params).error());
  for (auto& p : params.value()) {
    if (p.key != "boundary") continue;
    if (p.value.empty() || p.value.size() > kMaxBoundary) {
      return Err(MultipartError("boundary must be 1 to 70 characters"));
    }
    for (char c : p.value) {
      // A line break can get here even from a one-line header, because %0D and %0A in a quoted
      // value are decoded.
      if (c == '\r' || c == '\n') return Err(MultipartError("boundary holds a line break"));
    }
    return std::move(p.value);
  }
  return Err(MultipartError("no boundary in Content-Type"));
}

Result<PartHeaders, MultipartError> parse_part_headers(std::string_view block) {
  PartHeaders out;
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t at = 0;
  while (at <= block.size() && !block.empty()) {
    std::size_t end = block.find("\r\n", at);
    std::string_view line = block.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A line starting with a blank continues the previous header, joined by one space; as the
    // first line it has nothing to continue and needs a colon.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back().second += ' ';
      lines.back().second += trim(line);
    } else if (!line.empty()) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Err(MultipartError("malformed part header line"));
      }
      lines.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  for (const auto& [name, value] : lines) {
    if (iequals(name, "content-disposition")) {
      std::size_t semi = value.find(';');
      auto params = parse_params(semi == std::string::npos ? std::string_view() : std::string_view(value).substr(semi + 1));
      if (!params.has_value()) return Err(std::move(params).error());
      std::optional<std::string> ext_filename;
      for (auto& p : params.value()) {
        if (p.key == "name" && !out.name) out.name = std::move(p.value);
        else if (p.key == "filename" && !out.filename) out.filename = std::move(p.value);
        else if (p.key == "filename*" && !ext_filename) ext_filename = decode_ext_value(p.value);
      }
      // This header's plain filename takes precedence wherever it stands, even when empty; the
      // encoded form fills in when it is absent.
      if (!out.filename && ext_filename) out.filename = std::move(ext_filename);
    } else if (iequals(name, "content-type")) {
      auto mt = MediaType::parse(value);
      if (mt.has_value()) out.content_type = std::move(mt).value();
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------

Parser::Parser(std::string boundary) : delimiter_("\r\n--" + boundary) {
  // The first boundary may open the body without a line break before it.
  carry_ = "\r\n";
}

// Failed is final: feed and finish return at once in this state, so a body yields at most one
// Failed event. Events already in `out` stay there.
void Parser::fail(std::string message, std::vector<Event>& out) {
  state_ = State::Failed;
  carry_.clear();
  header_buf_.clear();
  out.push_back(Event{Event::Kind::Failed, {}, {}, std::move(message)});
}

void Parser::emit_data(Bytes data, std::vector<Event>& out) {
  // Scanning runs in the preamble too; this check drops what precedes the first boundary.
  if (state_ != State::Body || data.empty()) return;
  out.push_back(Event{Event::Kind::Data, {}, std::move(data), {}});
}

// Emits the data before the next delimiter and returns the position just past it, or none when the
// chunk is used up. What could be the start of a delimiter then stays in carry_, which is a proper
// prefix of the delimiter and so shorter than dlen.
std::optional<std::size_t> Parser::scan(const Bytes& chunk, std::size_t at, std::vector<Event>& out) {
  const std::size_t dlen = delimiter_.size();
  std::string_view rest = chunk.view().substr(at);
  if (!carry_.empty()) {
    // A delimiter starting in carry_ has at least one byte there, so at most dlen - 1 bytes of the
    // chunk can decide it.
    std::size_t take = std::min(dlen - 1, rest.size());
    std::string window = carry_;
    window.append(rest.substr(0, take));
    for (std::size_t i = 0; i < carry_.size(); ++i) {
      std::size_t avail = window.size() - i;
      std::size_t cmp = std::min(avail, dlen);
      if (window.compare(i, cmp, delimiter_, 0, cmp) != 0) continue;
      emit_data(Bytes::copy_from(std::string_view(carry_).substr(0, i)), out);
      if (avail >= dlen) {
        // carry_ already supplied part of the match. With boundary X the delimiter is 5 bytes, so
        // a carry of 2 matched at 0 uses 3 from the chunk.
        std::size_t from_chunk = i + dlen - carry_.size();
        carry_.clear();
        return at + from_chunk;
      }
      // With avail below dlen, `take` was the whole rest of the chunk, so this keeps each byte not
      // yet emitted.
      carry_ = window.substr(i);  // the chunk ended inside a possible delimiter
      return std::nullopt;
    }
    emit_data(Bytes::copy_from(carry_), out);
    carry_.clear();
  }
  const void* hit = ::memmem(rest.data(), rest.size(), delimiter_.data(), dlen);
  if (hit != nullptr) {
    std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
    emit_data(chunk.slice(at, at + pos), out);
    return at + pos + dlen;
  }
  // Keep the longest tail that could begin a delimiter; it starts with the CR.
  std::size_t keep = 0;
  // A full delimiter would have been found above, so a partial one is at most dlen - 1 long. With
  // boundary X, a chunk "abc\r\n-" emits "abc" and keeps 3 bytes.
  std::size_t window = std::min(dlen - 1, rest.size());
  for (std::size_t k = window; k > 0; --k) {
    if (rest[rest.size() - k] != '\r') continue;
    if (rest.compare(rest.size() - k, k, delimiter_, 0, k) == 0) {
      keep = k;
      break;
    }
  }
  emit_data(chunk.slice(at, chunk.size() - keep), out);
  carry_.assign(rest.substr(rest.size() - keep));
  return std::nullopt;
}

void Parser::feed(const Bytes& chunk, std::vector<Event>& out) {
  std::size_t at = 0;
  for (;;) {
    switch (state_) {
      case State::Done:
      case State::Failed:
        return;
      case State::Preamble:
      case State::Body: {
        if (at >= chunk.size()) return;
        std::optional<std::size_t> past = scan(chunk, at, out);
        if (!past) return;
        at = *past;
        if (state_ == State::Body) out.push_back(Event{Event::Kind::PartEnd, {}, {}, {}});
        state_ = State::AfterDelimiter;
        after_delim_.clear();
        break;
      }
      case State::AfterDelimiter: {
        while (at < chunk.size()) {
          char c = chunk.chars()[at++];
          after_delim_ += c;
          // A lone '-' may be the first half of the closing "--", whose second half can come with
          // the next chunk.
          if (after_delim_ == "-") continue;
          if (after_delim_ == "--") {
            state_ = State::Done;
            out.push_back(Event{Event::Kind::Done, {}, {}, {}});
            return;
          }
          if (c == ' ' || c == '\t') {
            // Blanks after the boundary are accepted up to 64 bytes; after a single '-' they are
            // an error.
            if (after_delim_.front() == '-' || after_delim_.size() > 64) {
              fail("malformed boundary line", out);
              return;
            }
            continue;
          }
          if (c == '\r') continue;
          // The line ends only at a CRLF whose CR is the first in the text, so a stray CR let
          // through above is rejected when the LF arrives.
          if (c == '\n' && after_delim_.size() >= 2 && after_delim_[after_delim_.size() - 2] == '\r' &&
              after_delim_.front() != '-' &&
              after_delim_.find('\r') == after_delim_.size() - 2) {
            state_ = State::Headers;
            // The CRLF just consumed is put back so that one search for a blank line also works
            // for a part without headers.
            header_buf_ = "\r\n";
            break;
          }
          fail("malformed boundary line", out);
          return;
        }
        if (state_ == State::AfterDelimiter) return;
        break;
      }
      case State::Headers: {
        if (at >= chunk.size()) return;
        std::size_t before = header_buf_.size();
        // This cannot wrap: a buffer that reached the limit without a blank line has already
        // failed below.
        std::size_t room = kMaxHeaderBytes + 4 - before;
        std::size_t n = std::min(room, chunk.size() - at);
        header_buf_.append(chunk.chars() + at, n);
        // Up to three bytes of the blank-line sequence may have come with earlier chunks, so the
        // search steps back that far.
        std::size_t from = before >= 3 ? before - 3 : 0;
        std::size_t end = header_buf_.find("\r\n\r\n", from);
        if (end == std::string::npos) {
          if (header_buf_.size() >= kMaxHeaderBytes + 4) {
            fail("part headers too large", out);
            return;
          }
          return;  // everything of the chunk went into the header block
        }
        // Moves just past the blank line, not past everything appended, because what follows is
        // part data still to be scanned. For "A: b\r\n\r\n" in one chunk, before is 2 and end is
        // 6, so `at` advances by 8.
        at += end + 4 - before;
        // A blank line right after the boundary line: no headers at all.
        std::string_view block = end < 2 ? std::string_view() : std::string_view(header_buf_).substr(2, end - 2);
        auto headers = parse_part_headers(block);
        header_buf_.clear();
        if (!headers.has_value()) {
          fail(headers.error().message(), out);
          return;
        }
        out.push_back(Event{Event::Kind::PartBegin, std::move(headers).value(), {}, {}});
        state_ = State::Body;
        break;
      }
    }
  }
}

// Success needs the closing "--"; in any other state, even Preamble, the body counts as cut short.
// Bytes held in carry_ are dropped by fail, not emitted as data.
void Parser::finish(std::vector<Event>& out) {
  if (state_ == State::Done || state_ == State::Failed) return;
  fail("incomplete multipart body", out);
}

}  // namespace vex::multipart
