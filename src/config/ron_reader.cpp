/*
 * Parses RON text into a Value tree by recursive descent. document skips leading attributes, reads
 * one value and insists that nothing but blanks and comments follows. value looks at the first
 * character and hands over to string, character, number, list, map or parens, and the last three
 * call value again for their contents. They share the cursor i_, which each moves past what it has
 * read.
 */
#include "config/ron_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/utf8.h"

namespace vex::config {

namespace {

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// Holds a view, not a copy, so the text must outlive the Reader; the strings in its results are
// copies.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Value, std::string> document() {
    VEX_TRY(skip());
    // Leading attributes such as #![enable(implicit_some)].
    while (s_.substr(i_, 3) == "#![") {
      // An attribute is passed over up to its first "]" and has no effect on the parsing.
      size_t end = s_.find(']', i_);
      if (end == std::string_view::npos) return fail("unterminated attribute");
      i_ = end + 1;
      VEX_TRY(skip());
    }
    VEX_TRY_ASSIGN(Value v, value());
    VEX_TRY(skip());
    if (i_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  Result<Value, std::string> fail(const std::string& what) const {
    size_t line = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) line += s_[k] == '\n';
    return Err(what + " (line " + std::to_string(line) + ")");
  }

  Result<void, std::string> skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (s_.substr(i_, 2) == "/*") {
        int depth = 0;
        do {
          if (s_.substr(i_, 2) == "/*") { ++depth; i_ += 2; }
          else if (s_.substr(i_, 2) == "*/") { --depth; i_ += 2; }
          else if (i_ >= s_.size()) return Err(std::string("unterminated comment"));
          else ++i_;
        } while (depth > 0);
      } else {
        break;
      }
    }
    return {};
  }

  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // r"..." or r#"..."# (a raw identifier r#name is no string).
  bool at_raw_string() const {
    // Reads s_[i_] unchecked; value has already ruled out the end of the text. The cursor does not
    // move, so a name such as "retention" or r#type can still be read by identifier.
    if (s_[i_] != 'r') return false;
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] == '#') ++j;
    return j < s_.size() && s_[j] == '"';
  }

  std::string_view identifier() {
    size_t start = i_;
    if (s_.substr(i_, 2) == "r#") i_ += 2;
    while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
    std::string_view id = s_.substr(start, i_ - start);
    return id.substr(0, 2) == "r#" ? id.substr(2) : id;
  }

  Result<Value, std::string> value() {
    VEX_TRY(skip());
    if (i_ >= s_.size()) return fail("unexpected end of input");
    char c = s_[i_];
    // Strings must be tested before identifiers, since the r of a raw string would also start an
    // identifier.
    if (c == '"' || at_raw_string()) {
      VEX_TRY_ASSIGN(std::string str, string());
      return Value::string(std::move(str));
    }
    if (c == '\'') {
      VEX_TRY_ASSIGN(std::string ch, character());
      return Value::string(std::move(ch));
    }
    if (c == '[') return list(']');
    if (c == '{') return map();
    if (c == '(') return parens();
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number();
    if (ident_start(c)) {
      // The words with a meaning of their own come first; what is left is a name before "(" or an
      // enumeration variant.
      std::string_view id = identifier();
      if (id == "true") return Value::boolean(true);
      if (id == "false") return Value::boolean(false);
      if (id == "None") return Value();
      if (id == "inf") return Value::floating(std::numeric_limits<double>::infinity());
      if (id == "NaN") return Value::floating(std::nan(""));
      VEX_TRY(skip());
      if (i_ < s_.size() && s_[i_] == '(') {
        if (id == "Some") {
          ++i_;
          VEX_TRY_ASSIGN(Value inner, value());
          VEX_TRY(skip());
          eat(',');
          VEX_TRY(skip());
          if (!eat(')')) return fail("expected `)`");
          return inner;
        }
        // The name is dropped: Server(port: 80) reads the same as (port: 80).
        return parens();  // a named struct or tuple
      }
      return Value::string(std::string(id));
    }
    return fail(std::string("unexpected character `") + c + "`");
  }

  Result<std::string, std::string> string() {
    std::string out;
    if (s_[i_] == 'r') {
      ++i_;
      size_t hashes = 0;
      while (eat('#')) ++hashes;
      if (!eat('"')) return Err(std::string("malformed raw string"));
      // A quote with fewer hashes is content: in r##"a"#b"## the closing mark is "##, so the
      // string is a"#b.
      const std::string close = "\"" + std::string(hashes, '#');
      size_t end = s_.find(close, i_);
      if (end == std::string_view::npos) return Err(std::string("unterminated raw string"));
      out = std::string(s_.substr(i_, end - i_));
      i_ = end + close.size();
      return out;
    }
    ++i_;  // the opening quote
    while (true) {
      if (i_ >= s_.size()) return Err(std::string("unterminated string"));
      // Bytes are copied one at a time, which keeps UTF-8 intact, since no byte of a longer
      // sequence equals a quote or a backslash.
      char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      VEX_TRY(escape(out));
    }
  }

  Result<std::string, std::string> character() {
    ++i_;
    // Without an escape, everything up to the closing quote is taken, so a character of several
    // UTF-8 bytes stays whole.
    std::string out;
    if (i_ < s_.size() && s_[i_] == '\\') {
      ++i_;
      VEX_TRY(escape(out));
    } else {
      while (i_ < s_.size() && s_[i_] != '\'') out += s_[i_++];
    }
    if (!eat('\'')) return Err(std::string("unterminated character"));
    return out;
  }

  Result<void, std::string> escape(std::string& out) {
    if (i_ >= s_.size()) return Err(std::string("unterminated string"));
    char e = s_[i_++];
    switch (e) {
      case 'n': out += '\n'; return {};
      case 't': out += '\t'; return {};
      case 'r': out += '\r'; return {};
      case '0': out += '\0'; return {};
      case '\\': out += '\\'; return {};
      case '"': out += '"'; return {};
      case '\'': out += '\''; return {};
      case 'x': {
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + std::min(i_ + 2, s_.size()), v, 16);
        // Exactly two hex digits are needed; "\x4" before a quote stops after one and fails.
        if (ec != std::errc() || p != s_.data() + i_ + 2) return Err(std::string("malformed \\x escape"));
        i_ += 2;
        out += static_cast<char>(v);
        return {};
      }
      case 'u': {
        if (!eat('{')) return Err(std::string("malformed \\u escape"));
        size_t end = s_.find('}', i_);
        uint32_t cp = 0;
        if (end == std::string_view::npos) return Err(std::string("malformed \\u escape"));
        auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + end, cp, 16);
        if (ec != std::errc() || p != s_.data() + end || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
          return Err(std::string("malformed \\u escape"));
        i_ = end + 1;
        utf8::push_code_point(out, cp);
        return {};
      }
      default: return Err(std::string("unknown escape"));
    }
  }

  Result<Value, std::string> number() {
    size_t start = i_;
    // Letters belong to the run too, so 0xFF and 1e5 are taken whole and 12ab is refused as one
    // number, not split after 12.
    while (i_ < s_.size() && (ident_char(s_[i_]) || s_[i_] == '.' || s_[i_] == '+' || s_[i_] == '-')) {
      // A sign only leads the number or follows an exponent.
      if ((s_[i_] == '+' || s_[i_] == '-') && i_ != start && s_[i_ - 1] != 'e' && s_[i_ - 1] != 'E') break;
      ++i_;
    }
    std::string text;
    for (char c : s_.substr(start, i_ - start))
      if (c != '_') text += c;
    std::string_view t(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      negative = t.front() == '-';
      t.remove_prefix(1);
    }
    if (t == "inf") return Value::floating(negative ? -INFINITY : INFINITY);
    if (t == "NaN") return Value::floating(std::nan(""));
    int base = 10;
    if (t.substr(0, 2) == "0x") base = 16;
    else if (t.substr(0, 2) == "0b") base = 2;
    else if (t.substr(0, 2) == "0o") base = 8;
    std::string_view digits = base == 10 ? t : t.substr(2);
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) {
      // The digits were read as a magnitude without the sign, so -5 is 5 negated. Values up to
      // INT64_MAX become signed integers; a larger positive one, such as 9223372036854775808, is
      // kept unsigned.
      if (!negative && u > static_cast<uint64_t>(INT64_MAX)) return Value::unsigned_integer(u);
      if (u <= static_cast<uint64_t>(INT64_MAX))
        return Value::integer(negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u));
      // The magnitude of INT64_MIN is one more than INT64_MAX and does not fit int64_t, so it has
      // its own case.
      if (negative && u == static_cast<uint64_t>(INT64_MAX) + 1) return Value::integer(INT64_MIN);
      return fail("integer out of range");
    }
    double d = 0;
    // Reached when the integer parse did not use up all the digits, as for 1.5 or 1e3, or
    // overflowed.
    auto [pf, ecf] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (base == 10 && !t.empty() && ecf == std::errc() && pf == t.data() + t.size())
      return Value::floating(negative ? -d : d);
    return fail("malformed number");
  }

  // Also reads tuples, with ")" as close. The closing mark is tested before each value and after
  // it, so [] and [1, 2,] pass, while [1 2] lacks its comma and fails.
  Result<Value, std::string> list(char close) {
    ++i_;
    Array items;
    while (true) {
      VEX_TRY(skip());
      if (eat(close)) return Value::array(std::move(items));
      VEX_TRY_ASSIGN(Value v, value());
      items.push_back(std::move(v));
      VEX_TRY(skip());
      if (eat(close)) return Value::array(std::move(items));
      if (!eat(',')) return fail("expected `,`");
    }
  }

  Result<Value, std::string> map() {
    ++i_;
    Value table = Value::table();
    while (true) {
      VEX_TRY(skip());
      if (eat('}')) return table;
      VEX_TRY_ASSIGN(Value key, value());
      std::string name;
      // Table keys are text, so 1 and "1" give the same name; a float, null, list or table is
      // refused as a key.
      switch (key.kind()) {
        case Value::Kind::String: name = key.as_string(); break;
        case Value::Kind::Int: name = std::to_string(key.as_int()); break;
        case Value::Kind::Bool: name = key.as_bool() ? "true" : "false"; break;
        default: return fail("map keys must be strings, numbers or booleans");
      }
      VEX_TRY(skip());
      if (!eat(':')) return fail("expected `:`");
      VEX_TRY_ASSIGN(Value v, value());
      table.entry(name) = std::move(v);
      VEX_TRY(skip());
      if (eat('}')) return table;
      if (!eat(',')) return fail("expected `,`");
    }
  }

  // "(key: value, ...)" is a struct, "(a, b)" a tuple, "()" the unit value.
  Result<Value, std::string> parens() {
    size_t open = i_;
    ++i_;
    VEX_TRY(skip());
    if (eat(')')) return Value();
    // Looks ahead for a name followed by a colon, then rewinds, so the field loop below reads that
    // name again.
    size_t at = i_;
    std::string_view id = ident_start(s_[i_]) ? identifier() : std::string_view();
    VEX_TRY(skip());
    bool is_struct = !id.empty() && i_ < s_.size() && s_[i_] == ':';
    i_ = at;
    if (!is_struct) {
      // list steps over the opening mark itself, so the cursor goes back to it. (5) thus gives an
      // array of one.
      i_ = open;
      return list(')');
    }
    Value table = Value::table();
    while (true) {
      VEX_TRY(skip());
      if (eat(')')) return table;
      if (i_ >= s_.size() || !ident_start(s_[i_])) return fail("expected a field name");
      std::string name(identifier());
      VEX_TRY(skip());
      if (!eat(':')) return fail("expected `:`");
      VEX_TRY_ASSIGN(Value v, value());
      table.entry(name) = std::move(v);
      VEX_TRY(skip());
      if (eat(')')) return table;
      if (!eat(',')) return fail("expected `,`");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<Value, std::string> read_ron(const std::string& text) { return Reader(text).document(); }

}  // namespace vex::config
