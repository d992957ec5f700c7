// Reading values out of the configuration tree.
//
// Two sets of converters: the general ones, which turn a value of one kind into the kind a
// key needs ("ON" is true, "45" is 45, 2.5 is 3), and the strict ones of the store and
// repository sections, which take each value only in its own kind. Errors name the key
// path; for secret keys they never quote the value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.h"
#include "config/media_names.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

// Where a value sits, for error messages, and whether its value may be quoted.
struct KeyPath {
  std::string path;
  bool secret = false;
  KeyPath child(std::string_view key, bool secret_key = false) const {
    return {path.empty() ? std::string(key) : path + "." + std::string(key), secret || secret_key};
  }
};

// "string \"maybe\"", "integer `-1`", "a table" ...; the kind alone for secret values.
std::string describe(const Value& v, bool secret);
ConfigError invalid_type(const Value& v, std::string_view expected, const KeyPath& at);

// General conversions.
Result<uint64_t, ConfigError> to_u64(const Value& v, const KeyPath& at);
Result<bool, ConfigError> to_bool(const Value& v, const KeyPath& at);
Result<std::string, ConfigError> to_text(const Value& v, const KeyPath& at);

// The error of a value beyond the range of its `bits`-wide unsigned key.
ConfigError out_of_range(const Value& v, int bits, uint64_t max, const KeyPath& at);

// An unsigned key narrower than 64 bits: a value above its range fails, naming the key; it
// is never cut down to the maximum.
template <class T>
Result<T, ConfigError> to_uint(const Value& v, const KeyPath& at) {
  VEX_TRY_ASSIGN(uint64_t u, to_u64(v, at));
  constexpr uint64_t kMax = std::numeric_limits<T>::max();
  if (u > kMax) return Err(out_of_range(v, std::numeric_limits<T>::digits, kMax, at));
  return static_cast<T>(u);
}

// Strict conversions of the store and repository sections.
Result<std::string, ConfigError> strict_text(const Value& v, const KeyPath& at);
Result<bool, ConfigError> strict_bool(const Value& v, const KeyPath& at);
Result<uint64_t, ConfigError> strict_u64(const Value& v, const KeyPath& at);

// An enumeration: its name as a string, or a table with exactly that one key.
Result<size_t, ConfigError> enum_index(const Value& v, std::string_view type,
                                       const std::string_view* names, size_t count,
                                       const KeyPath& at);
template <class E>
  requires ConfigEnum<E>
Result<E, ConfigError> to_enum(const Value& v, const KeyPath& at) {
  const auto& values = EnumNames<E>::values();
  std::vector<std::string_view> names;
  for (const auto& e : values) names.push_back(config_name(E(e)));
  VEX_TRY_ASSIGN(size_t i, enum_index(v, EnumNames<E>::type, names.data(), names.size(), at));
  return E(values[i]);
}

// The value of a section with its keys matched to a record's fields.
struct FieldSpec {
  std::string_view key;
  bool optional = false;
  bool secret = false;
};

class RecordView {
 public:
  // A table (keys matched exactly, unknown keys skipped, the first missing required key
  // fails) or a list of the field values in declaration order (all of them required). An
  // `exact_length` list must not be longer either.
  static Result<RecordView, ConfigError> open(const Value& v, std::string_view record,
                                              std::vector<FieldSpec> fields,
                                              const KeyPath& at, bool exact_length = false);

  // The field's value; null when an optional field is absent or nil.
  const Value* get(size_t i) const { return values_[i]; }
  const Value& required(size_t i) const { return *values_[i]; }
  KeyPath path(size_t i) const { return at_.child(fields_[i].key, fields_[i].secret); }

 private:
  KeyPath at_;
  std::vector<FieldSpec> fields_;
  std::vector<const Value*> values_;
};

// A tagged section: the index of its tag among `tags`, and the value its fields are read
// from (the table itself, or the list without its tag).
struct TaggedView {
  size_t tag = 0;
  Value body;
};
Result<TaggedView, ConfigError> open_tagged(const Value& v, std::string_view section,
                                            std::string_view tag0, std::string_view tag1,
                                            const KeyPath& at);

}  // namespace vex::config
