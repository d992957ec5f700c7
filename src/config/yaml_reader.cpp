/*
 * Turns the first document of a YAML text into a Value tree by pulling events from libyaml one at
 * a time. read_yaml skips the opening events and hands the first content event to node, which
 * recurses through sequences and mappings on the same Parser. The Parser holds a single event, so
 * whatever is needed from it has to be copied before next() runs again. The first error ends the
 * read, and no partial tree is returned.
 */
#include "config/yaml_reader.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace vex::config {

namespace {

class Parser {
 public:
  // libyaml keeps a pointer into text instead of copying it, so the string must outlive the
  // Parser.
  explicit Parser(const std::string& text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (have_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // The libyaml struct owns buffers that the destructor frees, so a copy would free them twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<yaml_event_type_t, std::string> next() {
    if (have_event_) yaml_event_delete(&event_);
    // Cleared before parsing, so that after a failure the destructor does not delete the old event
    // again.
    have_event_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string what = parser_.problem ? parser_.problem : "malformed YAML";
      return Err(what + " (line " + std::to_string(parser_.problem_mark.line + 1) + ")");
    }
    have_event_ = true;
    return event_.type;
  }
  const yaml_event_t& event() const { return event_; }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool have_event_ = false;
};

Value plain_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  std::string_view digits = s;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The sign is already off, so -0x10 gives -16 and 0o17 gives 15. A bare leading zero stays
  // decimal: 017 is 17.
  if (digits.substr(0, 2) == "0x") base = 16;
  else if (digits.substr(0, 2) == "0o") base = 8;
  if (base != 10) digits.remove_prefix(2);
  if (!digits.empty()) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
    // from_chars runs past all the digits even on overflow, so ec is checked as well.
    // 18446744073709551616 fits neither integer type and goes on to the float parse.
    if (p == digits.data() + digits.size()) {
      if (ec == std::errc() && !negative && u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value::unsigned_integer(u);
      if (ec == std::errc() && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value::integer(negative ? -static_cast<int64_t>(u) : static_cast<int64_t>(u));
      // The lowest int64_t has a magnitude one above the maximum, so -9223372036854775808 cannot
      // be made by negating an int64_t.
      if (ec == std::errc() && negative && u == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
        return Value::integer(std::numeric_limits<int64_t>::min());
    }
  }
  std::string_view f = s.front() == '+' ? s.substr(1) : s;
  if (f == ".inf" || f == ".Inf" || f == ".INF") return Value::floating(std::numeric_limits<double>::infinity());
  if (f == "-.inf" || f == "-.Inf" || f == "-.INF") return Value::floating(-std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::floating(std::nan(""));
  // from_chars also accepts words such as inf and nan; this character check keeps them as text.
  bool numeric = !f.empty();
  for (char c : f)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+')) numeric = false;
  if (numeric) {
    double d = 0;
    auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
    if (ec == std::errc() && p == f.data() + f.size()) return Value::floating(d);
  }
  return Value::string(std::string(s));
}

Result<Value, std::string> node(Parser& p, yaml_event_type_t type) {
  // Refers to the Parser's own event, so it may be read only until the next call to next(). The
  // type passed in must be that event's type.
  const yaml_event_t& e = p.event();
  switch (type) {
    case YAML_SCALAR_EVENT: {
      std::string text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      if (e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) return plain_scalar(text);
      return Value::string(std::move(text));
    }
    case YAML_SEQUENCE_START_EVENT: {
      Array items;
      while (true) {
        VEX_TRY_ASSIGN(auto t, p.next());
        if (t == YAML_SEQUENCE_END_EVENT) break;
        VEX_TRY_ASSIGN(Value v, node(p, t));
        items.push_back(std::move(v));
      }
      return Value::array(std::move(items));
    }
    case YAML_MAPPING_START_EVENT: {
      Value table = Value::table();
      while (true) {
        VEX_TRY_ASSIGN(auto t, p.next());
        if (t == YAML_MAPPING_END_EVENT) break;
        if (t != YAML_SCALAR_EVENT) return Err(std::string("mapping keys must be scalars"));
        const yaml_event_t& k = p.event();
        // Copied now, because fetching the value's event deletes the one that holds the key.
        std::string key(reinterpret_cast<const char*>(k.data.scalar.value), k.data.scalar.length);
        VEX_TRY_ASSIGN(auto vt, p.next());
        VEX_TRY_ASSIGN(Value v, node(p, vt));
        table.entry(key) = std::move(v);
      }
      return table;
    }
    case YAML_ALIAS_EVENT: return Err(std::string("aliases are not supported in configuration files"));
    default: return Err(std::string("unexpected YAML event"));
  }
}

}  // namespace

Result<Value, std::string> read_yaml(const std::string& text) {
  Parser p(text);
  while (true) {
    VEX_TRY_ASSIGN(auto t, p.next());
    // A text without any document, such as an empty one, gives an empty table and not an error.
    if (t == YAML_STREAM_END_EVENT) return Value::table();
    if (t == YAML_STREAM_START_EVENT || t == YAML_DOCUMENT_START_EVENT) continue;
    if (t == YAML_DOCUMENT_END_EVENT) return Value::table();
    return node(p, t);
  }
}

}  // namespace vex::config
