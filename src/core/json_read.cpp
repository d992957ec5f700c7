/*
 * Parses JSON text with duplicate keys refused, then reads typed values out of the tree with
 * uniformly worded errors. The usual path is parse, then Record::open or open_tagged to find the
 * members, then read_string, read_unsigned and the like on each value. Record and Tagged hold
 * pointers into the parsed tree, so the tree must outlive them and stay unchanged meanwhile.
 * Failures come back as a JsonError; parse turns the library's exceptions into one.
 */
#include "core/json_read.h"

#include <set>

#include <fmt/format.h>

namespace vex::json_read {

namespace {

// Words the list by its length: two names give "expected `a` or `b`", three give "expected one of
// `a`, `b`, `c`".
std::string join_expected(const std::string_view* names, std::size_t n) {
  if (n == 0) return "there are no variants";
  if (n == 1) return fmt::format("expected `{}`", names[0]);
  if (n == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Strips nlohmann's "[json.exception.parse_error.101] " prefix: callers show the rest.
std::string reader_message(const std::exception& e) {
  std::string_view w = e.what();
  if (!w.empty() && w.front() == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  // Copied because the view points into the exception's own text. A message without the bracketed
  // prefix is passed on whole.
  return std::string(w);
}

}  // namespace

std::string JsonError::log_form() const { return fmt::format("JsonError({:?})", text_); }

JsonResult<Json> parse(std::string_view text) {
  // One set of seen keys per open object (arrays push an unused entry to keep depths aligned).
  std::vector<std::set<std::string>> seen;
  // Only the first repeated key is kept. Parsing continues after it, so a syntax error later in
  // the text is reported instead of the duplicate.
  std::optional<std::string> duplicate;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert gives false in second for a key already in the innermost open object.
        // {"a":1,"a":2} is therefore refused, while {"a":{"a":1}} passes because the inner object
        // has its own set.
        if (!duplicate && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value from the tree.
    return true;
  };
  try {
    Json v = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true);
    if (duplicate) return Err(JsonError(fmt::format("duplicate field `{}`", *duplicate)));
    return v;
  } catch (const Json::exception& e) {
    return Err(JsonError(reader_message(e)));
  }
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      // dump adds the quotes and escapes, so the format string has none.
      return fmt::format("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

JsonError invalid_type(const Json& v, std::string_view expected) {
  return JsonError(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

JsonError invalid_length(std::size_t n, std::string_view expected) {
  return JsonError(fmt::format("invalid length {}, expected {}", n, expected));
}

JsonError missing_field(std::string_view name) {
  return JsonError(fmt::format("missing field `{}`", name));
}

JsonError unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected) {
  return JsonError(
      fmt::format("unknown variant `{}`, {}", name, join_expected(expected.begin(), expected.size())));
}

JsonError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  return JsonError(
      fmt::format("unknown variant `{}`, {}", name, join_expected(expected.data(), expected.size())));
}

JsonResult<std::string> read_string(const Json& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

JsonResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return Err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

JsonResult<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name) {
  // Must be tested before is_number_integer, which is true for unsigned numbers as well. The
  // parser stores a literal without a minus sign as unsigned.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return Err(JsonError(fmt::format("invalid value: integer `{}`, expected {}", n, type_name)));
    return n;
  }
  // For parsed text this means a literal with a minus sign: -1 gives "invalid value: integer `-1`,
  // expected u16". A number such as 5.0 is a float and falls through to the invalid type error.
  if (v.is_number_integer()) {
    return Err(JsonError(
        fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), type_name)));
  }
  return Err(invalid_type(v, type_name));
}

JsonResult<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                                     std::string_view type_name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared as unsigned, since a value above the int64 range would turn negative if cast first.
    // This needs max to be zero or more, and min is not tested here because n cannot be negative.
    if (n > static_cast<std::uint64_t>(max)) {
      return Err(JsonError(fmt::format("invalid value: integer `{}`, expected {}", n, type_name)));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < min || n > max) {
      return Err(JsonError(fmt::format("invalid value: integer `{}`, expected {}", n, type_name)));
    }
    return n;
  }
  return Err(invalid_type(v, type_name));
}

// The record keeps views of the field names and pointers to the values, so both v and the
// characters of the names must outlive it. Absent members are not an error here; they stay null
// until require asks for them.
JsonResult<Record> Record::open(const Json& v, std::string_view struct_name,
                                std::initializer_list<std::string_view> fields) {
  Record r;
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(fields.size(), nullptr);
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < r.fields_.size(); ++i) {
        if (it.key() == r.fields_[i]) {
          r.values_[i] = &it.value();
          break;
        }
      }
    }
    return r;
  }
  if (v.is_array()) {
    // Array values are matched by position alone, so a missing or extra one could shift the
    // meaning of the rest. The length must match exactly.
    if (v.size() != fields.size()) {
      return Err(invalid_length(v.size(), fmt::format("struct {} with {} elements", struct_name, fields.size())));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) r.values_[i] = &v[i];
    return r;
  }
  return Err(invalid_type(v, fmt::format("struct {}", struct_name)));
}

JsonResult<const Json*> Record::require(std::size_t i) const {
  // A null pointer means the member is absent. A member whose value is JSON null has a valid
  // pointer, passes here and fails later in its reader, as in "invalid type: null, expected u64".
  // The index is not checked and must be below the number of fields given to open.
  if (!values_[i]) return Err(missing_field(fields_[i]));
  return values_[i];
}

JsonResult<Tagged> open_tagged(const Json& v, std::string_view enum_name) {
  // {"A": 1} gives key "A" and a pointer to 1; an empty object or one with two members is refused,
  // as the variant would be unclear.
  if (!v.is_object() || v.size() != 1) return Err(invalid_type(v, fmt::format("enum {}", enum_name)));
  auto it = v.begin();
  return Tagged{it.key(), &it.value()};
}

}  // namespace vex::json_read

