/*
 * Writes a configuration tree as TOML by walking it recursively. emit handles tables that can have
 * a [header] and appends to one shared output string, while value_text renders what stands to the
 * right of "=", including tables nested in arrays. The first value that can't be written ends the
 * walk, and to_toml then returns the error without the partial text.
 */
#include "config/toml_writer.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/utf8.h"

namespace vex::config {

namespace {

bool bare_key(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::string basic_string(const std::string& s) {
  std::string out = "\"";
  // The unsigned type matters: bytes of multi-byte UTF-8 characters would be negative as signed
  // char, pass the c < 0x20 test and be escaped one by one.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string key_text(const std::string& k) { return bare_key(k) ? k : basic_string(k); }

// The path serves error messages only; array elements report the path of their array.
Result<std::string, ConfigError> value_text(const Value& v, const std::string& path) {
  switch (v.kind()) {
    case Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::Int: return std::to_string(v.as_int());
    // TOML integers are handled as signed 64-bit, and Value keeps this kind for numbers above that
    // range, so it is refused without a size check.
    case Value::Kind::UInt:
      return Err(ConfigError(ConfigErrorKind::OutOfRange,
                             "u64 value " + std::to_string(v.as_uint()) +
                                 " is greater than the max supported value " +
                                 std::to_string(std::numeric_limits<int64_t>::max()),
                             path));
    case Value::Kind::Float: {
      double d = v.as_float();
      if (std::isnan(d)) return std::string("nan");
      if (std::isinf(d)) return std::string(d < 0 ? "-inf" : "inf");
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      std::string s(buf, end);
      // to_chars gives the shortest text that reads back as the same number, so 3.0 comes out as
      // "3" and would be reread as an integer; it becomes "3.0". A text such as "1e+30" is already
      // a float.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
    case Value::Kind::String:
      // TOML documents are UTF-8: such a text (an environment variable can hold one) would
      // make a saved file that no reader accepts. The key is named, the value is not quoted.
      if (!utf8::is_valid(v.as_string()))
        return Err(ConfigError(ConfigErrorKind::InvalidValue, "text contains invalid UTF-8 characters", path));
      return basic_string(v.as_string());
    case Value::Kind::Array: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (e.is_nil()) continue;
        VEX_TRY_ASSIGN(std::string t, value_text(e, path));
        out += (first ? "" : ", ") + t;
        first = false;
      }
      return out + "]";
    }
    // Reached for tables inside an array, directly or deeper; they are written inline, as { a = 1
    // }, or {} when nothing is left.
    case Value::Kind::Table: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : v.as_table()) {
        if (e.is_nil()) continue;
        VEX_TRY_ASSIGN(std::string t, value_text(e, path + "." + k));
        out += (first ? " " : ", ") + key_text(k) + " = " + t;
        first = false;
      }
      return out + (first ? "}" : " }");
    }
    case Value::Kind::Nil: break;
  }
  return std::string();
}

Result<void, ConfigError> emit(const Table& table, const std::string& header, const std::string& path,
                               std::string& out) {
  bool has_plain = false, has_sub = false;
  for (const auto& [k, v] : table) {
    if (v.is_nil()) continue;
    (v.is_table() ? has_sub : has_plain) = true;
  }
  // A table with neither values nor sub-tables still gets its header, or it would vanish from the
  // file. If a holds only b, and b holds x = 1, the output is just [a.b] and x = 1.
  if (!header.empty() && (has_plain || !has_sub)) {
    if (!out.empty()) out += "\n";
    out += "[" + header + "]\n";
  }
  for (const auto& [k, v] : table) {
    if (v.is_nil() || v.is_table()) continue;
    const std::string key_path = path.empty() ? k : path + "." + k;
    VEX_TRY_ASSIGN(std::string t, value_text(v, key_path));
    out += key_text(k) + " = " + t + "\n";
  }
  // Sub-tables must come last: a key written after [a.b] would belong to a.b, not to a.
  for (const auto& [k, v] : table) {
    if (!v.is_table()) continue;
    // The header joins keys already quoted where needed, while the path keeps them raw: key "x.y"
    // under t gives t."x.y" and t.x.y.
    const std::string h = header.empty() ? key_text(k) : header + "." + key_text(k);
    VEX_TRY(emit(v.as_table(), h, path.empty() ? k : path + "." + k, out));
  }
  return {};
}

}  // namespace

Result<std::string, ConfigError> to_toml(const Value& root) {
  std::string out;
  if (!root.is_table()) return Err(ConfigError(ConfigErrorKind::InvalidType, "a TOML document must be a table"));
  VEX_TRY(emit(root.as_table(), "", "", out));
  return out;
}

}  // namespace vex::config
