/*
 * Converts single configuration values to the types that keys need, and matches tables or lists to
 * the fields of a record. The general converters accept several kinds of value, while the strict
 * ones insist on one. For a tagged section, open_tagged picks the variant and yields a body, which
 * RecordView::open can then match to that variant's fields. Failures come back as a ConfigError
 * carrying the path from the KeyPath, and its secret flag decides whether describe may quote the
 * value.
 */
#include "config/convert.h"

#include <charconv>
#include <cmath>

#include "config/text.h"

namespace vex::config {

namespace {

// Writes the shortest digits that read back as the same double, without an exponent: 2.5 gives
// "2.5" and 1e21 gives a 1 with 21 zeros. Fixed notation can need over 300 characters for very
// large or very small doubles, hence the 512-byte buffer.
std::string float_text(double d) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

// The wording depends on the count: one name stands alone, two are joined by "or", and three or
// more follow "one of" with commas.
std::string quote_list(const std::string_view* names, size_t count) {
  std::string out;
  if (count == 0) return "no variants";
  if (count == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = count == 1 ? "" : "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

}  // namespace

std::string describe(const Value& v, bool secret) {
  if (secret) return kind_description(v.kind());
  switch (v.kind()) {
    case Value::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case Value::Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Kind::Float: return "floating point `" + float_text(v.as_float()) + "`";
    case Value::Kind::String: return "string \"" + v.as_string() + "\"";
    default: return kind_description(v.kind());
  }
}

ConfigError invalid_type(const Value& v, std::string_view expected, const KeyPath& at) {
  return ConfigError(ConfigErrorKind::InvalidType,
                     "invalid type: " + describe(v, at.secret) + ", expected " + std::string(expected),
                     at.path);
}

// For 70000 in a 16-bit key the text reads: invalid value: integer `70000`, expected an unsigned
// 16-bit integer (0 to 65535).
ConfigError out_of_range(const Value& v, int bits, uint64_t max, const KeyPath& at) {
  return ConfigError(ConfigErrorKind::InvalidValue,
                     "invalid value: " + describe(v, at.secret) + ", expected an unsigned " +
                         std::to_string(bits) + "-bit integer (0 to " + std::to_string(max) + ")",
                     at.path);
}

Result<uint64_t, ConfigError> to_u64(const Value& v, const KeyPath& at) {
  constexpr const char* kExpected = "an unsigned integer";
  switch (v.kind()) {
    case Value::Kind::Int:
      if (v.as_int() < 0) return Err(invalid_type(v, kExpected, at));
      return static_cast<uint64_t>(v.as_int());
    case Value::Kind::UInt: return v.as_uint();
    case Value::Kind::Bool: return v.as_bool() ? 1u : 0u;
    case Value::Kind::Float: {
      double d = v.as_float();
      // Floats saturate instead of failing: -1.5 becomes 0, although the integer -1 is an error
      // above.
      if (std::isnan(d) || d < 0) return uint64_t{0};
      // The constant is 2^64, the first double beyond the range; casting it or anything larger to
      // uint64_t would be undefined. Below it, rounding cannot reach 2^64, because doubles of that
      // size are already whole numbers. Halves round away from zero, so 2.5 gives 3.
      if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(std::round(d));
    }
    case Value::Kind::String: {
      const std::string& s = v.source_text() ? *v.source_text() : v.as_string();
      std::string l = ascii_lower(s);
      if (l == "true" || l == "on" || l == "yes") return uint64_t{1};
      if (l == "false" || l == "off" || l == "no") return uint64_t{0};
      std::string_view digits(s);
      // std::from_chars takes no plus sign, so one is removed first: "+45" gives 45, but "++45"
      // fails.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      uint64_t out = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
      // The whole text must be consumed, so "12x" and " 5" fail. A number above the 64-bit range
      // is also an error here, not clamped as a float would be.
      if (digits.empty() || digits.front() == '-' || ec != std::errc() ||
          ptr != digits.data() + digits.size())
        return Err(invalid_type(v, kExpected, at));
      return out;
    }
    default: return Err(invalid_type(v, kExpected, at));
  }
}

Result<bool, ConfigError> to_bool(const Value& v, const KeyPath& at) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::UInt: return v.as_uint() != 0;
    case Value::Kind::Float: return v.as_float() != 0;
    // Of the numeric spellings just "1" and "0" count in text: the string "2" is an error, while
    // the integer 2 is true.
    case Value::Kind::String: {
      std::string l = ascii_lower(v.as_string());
      if (l == "1" || l == "true" || l == "on" || l == "yes") return true;
      if (l == "0" || l == "false" || l == "off" || l == "no") return false;
      return Err(invalid_type(v, "a boolean", at));
    }
    default: return Err(invalid_type(v, "a boolean", at));
  }
}

Result<std::string, ConfigError> to_text(const Value& v, const KeyPath& at) {
  // Checked before the kind, so a value that carries its source text returns that text rather than
  // one rebuilt from the parsed number or boolean.
  if (v.source_text()) return *v.source_text();
  switch (v.kind()) {
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::UInt: return std::to_string(v.as_uint());
    case Value::Kind::Float: return float_text(v.as_float());
    default: return Err(invalid_type(v, "a string", at));
  }
}

// Does not consult the source text, so an integer that carries one is refused here although
// to_text would accept it.
Result<std::string, ConfigError> strict_text(const Value& v, const KeyPath& at) {
  if (v.kind() != Value::Kind::String) return Err(invalid_type(v, "a string", at));
  return v.as_string();
}

Result<bool, ConfigError> strict_bool(const Value& v, const KeyPath& at) {
  if (v.kind() != Value::Kind::Bool) return Err(invalid_type(v, "a boolean", at));
  return v.as_bool();
}

Result<uint64_t, ConfigError> strict_u64(const Value& v, const KeyPath& at) {
  if (v.kind() == Value::Kind::UInt) return v.as_uint();
  if (v.kind() != Value::Kind::Int) return Err(invalid_type(v, "an unsigned integer", at));
  // A negative integer has the right kind but a bad value, so it is reported as InvalidValue;
  // to_u64 reports the same input as InvalidType.
  if (v.as_int() < 0)
    return Err(ConfigError(ConfigErrorKind::InvalidValue,
                           "invalid value: " + describe(v, at.secret) + ", expected an unsigned integer",
                           at.path));
  return static_cast<uint64_t>(v.as_int());
}

Result<size_t, ConfigError> enum_index(const Value& v, std::string_view type,
                                       const std::string_view* names, size_t count,
                                       const KeyPath& at) {
  const std::string* name = nullptr;
  if (v.kind() == Value::Kind::String) name = &v.as_string();
  else if (v.is_table() && v.as_table().size() == 1) name = &v.as_table().front().first;
  if (!name)
    return Err(ConfigError(ConfigErrorKind::InvalidType,
                           "value of enum " + std::string(type) +
                               " should be represented by either string or table with exactly one key",
                           at.path));
  // The comparison is case-sensitive. The result is a position in `names`, which to_enum uses to
  // index its own list of values, so both must be in the same order.
  for (size_t i = 0; i < count; ++i)
    if (names[i] == *name) return i;
  return Err(ConfigError(ConfigErrorKind::UnknownVariant,
                         "enum " + std::string(type) + " does not have variant constructor `" + *name +
                             "`, expected " + quote_list(names, count),
                         at.path));
}

// The view keeps pointers into `v` rather than copies, so `v` must outlive it and stay unmodified.
// The key texts in `fields` are likewise only referenced.
Result<RecordView, ConfigError> RecordView::open(const Value& v, std::string_view record,
                                                 std::vector<FieldSpec> fields,
                                                 const KeyPath& at, bool exact_length) {
  RecordView r;
  r.at_ = at;
  r.fields_ = std::move(fields);
  // A null slot means not found; there is one slot per field, in the same order as `fields`.
  r.values_.assign(r.fields_.size(), nullptr);
  const std::string expected = "struct " + std::string(record);
  if (v.is_table()) {
    for (const auto& [key, value] : v.as_table()) {
      for (size_t i = 0; i < r.fields_.size(); ++i)
        if (r.fields_[i].key == key) r.values_[i] = &value;
    }
    // Walks the fields, not the table, so the first missing one in declaration order is reported.
    // The error carries the path of the record, and the key appears in the message.
    for (size_t i = 0; i < r.fields_.size(); ++i) {
      if (!r.values_[i] && !r.fields_[i].optional)
        return Err(ConfigError(ConfigErrorKind::MissingField,
                               "missing field `" + std::string(r.fields_[i].key) + "`", at.path));
    }
  } else if (v.is_array()) {
    const Array& a = v.as_array();
    const size_t n = r.fields_.size();
    // Optional fields count towards the length too. With three fields, two elements fail; four
    // pass with the last ignored, unless `exact_length` is set.
    if (a.size() < n || (exact_length && a.size() > n))
      return Err(ConfigError(ConfigErrorKind::InvalidLength,
                             "invalid length " + std::to_string(a.size()) + ", expected " + expected +
                                 " with " + std::to_string(n) + (n == 1 ? " element" : " elements"),
                             at.path));
    for (size_t i = 0; i < n; ++i) r.values_[i] = &a[i];
  } else {
    return Err(invalid_type(v, expected, at));
  }
  // Makes nil equal to absent for optional fields, which also lets a list leave one unset by
  // position. A nil in a required field stays for its converter to judge, so required() never
  // meets a null pointer.
  for (size_t i = 0; i < r.fields_.size(); ++i)
    if (r.fields_[i].optional && r.values_[i] && r.values_[i]->is_nil()) r.values_[i] = nullptr;
  return r;
}

Result<TaggedView, ConfigError> open_tagged(const Value& v, std::string_view section,
                                            std::string_view tag0, std::string_view tag1,
                                            const KeyPath& at) {
  const Value* tag = nullptr;
  TaggedView out;
  if (v.is_table()) {
    tag = v.find("type");
    // The table keeps its "type" key in the body; RecordView::open skips it as long as no field
    // has that name.
    out.body = v;
  } else if (v.is_array()) {
    const Array& a = v.as_array();
    if (!a.empty()) {
      tag = &a.front();
      // The list ["filesystem", "/data"] gives tag 0 and the body ["/data"], so positions match
      // the record's fields again. `tag` points into `v`, not into this new list.
      out.body = Value::array(Array(a.begin() + 1, a.end()));
    }
  } else {
    return Err(invalid_type(v, "internally tagged enum " + std::string(section), at));
  }
  // Reached for a table without "type" and for an empty list alike.
  if (!tag) return Err(ConfigError(ConfigErrorKind::MissingField, "missing field `type`", at.path));
  KeyPath tag_at = at.child("type");
  // The tag must already be a string, with no conversion. Its errors carry the child path, such as
  // "store.type" for a section at "store".
  if (tag->kind() != Value::Kind::String) return Err(invalid_type(*tag, "variant identifier", tag_at));
  if (tag->as_string() == tag0) out.tag = 0;
  else if (tag->as_string() == tag1) out.tag = 1;
  else {
    const std::string_view names[] = {tag0, tag1};
    return Err(ConfigError(ConfigErrorKind::UnknownVariant,
                           "unknown variant `" + tag->as_string() + "`, expected " + quote_list(names, 2),
                           tag_at.path));
  }
  return out;
}

}  // namespace vex::config
