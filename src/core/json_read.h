// Strict JSON reading for the stored and transmitted records.
//
// JSON text is parsed with duplicate keys refused ("duplicate field `x`"), nothing but
// whitespace after the value, and objects kept in document order. Records are then read
// field by field with the errors the readers of the service report everywhere:
//   invalid type: string "abc", expected u16
//   invalid value: integer `65536`, expected u16
//   invalid length 5, expected struct DetailsInner with 6 elements
//   missing field `width`
//   unknown variant `webm`, expected `Mp4` or `Webm`
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_base.h"
#include "core/result.h"

namespace vex::json_read {

using Json = nlohmann::ordered_json;

class JsonError final : public ErrorBase {
 public:
  explicit JsonError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string log_form() const override;

 private:
  std::string text_;
};

template <class T>
using JsonResult = Result<T, JsonError>;

// Parses JSON text strictly (see above).
JsonResult<Json> parse(std::string_view text);

// How an unexpected value is named in errors: `string "abc"`, `integer `5``, `map`, ...
std::string describe(const Json& v);

JsonError invalid_type(const Json& v, std::string_view expected);
JsonError invalid_length(std::size_t n, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
JsonError unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

JsonResult<std::string> read_string(const Json& v);
JsonResult<bool> read_bool(const Json& v);
JsonResult<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name);
template <class T>
JsonResult<T> read_uint(const Json& v, std::string_view type_name) {
  auto r = read_unsigned(v, std::numeric_limits<T>::max(), type_name);
  if (!r) return Err(std::move(r).error());
  return static_cast<T>(*r);
}
JsonResult<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                                     std::string_view type_name);
template <class T>
JsonResult<T> read_int(const Json& v, std::string_view type_name) {
  auto r = read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type_name);
  if (!r) return Err(std::move(r).error());
  return static_cast<T>(*r);
}

// A record read from an object (members in any order, unknown ones skipped) or from an
// array holding exactly its fields in declaration order.
class Record {
 public:
  // struct_name is the record's type name as errors show it ("DetailsInner").
  static JsonResult<Record> open(const Json& v, std::string_view struct_name,
                                 std::initializer_list<std::string_view> fields);

  // The value of field i, or null when the object has no such member.
  const Json* get(std::size_t i) const { return values_[i]; }
  // The value of field i; "missing field" when absent.
  JsonResult<const Json*> require(std::size_t i) const;

 private:
  std::vector<std::string_view> fields_;
  std::vector<const Json*> values_;
};

// An externally tagged enumeration value: an object with exactly one member, whose key is
// the variant name. Gives the key and the member value.
struct Tagged {
  std::string key;
  const Json* value;
};
JsonResult<Tagged> open_tagged(const Json& v, std::string_view enum_name);

}  // namespace vex::json_read
