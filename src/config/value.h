// The configuration tree: what every source is built as and what the records are read from.
//
// Tables keep their keys in insertion order (the order records declare them), so a tree
// written from a record reads and prints in that order. Values taken from the environment
// keep the variable's original text beside the typed value: a text setting reads that text
// (so "0123" or "TRUE" reaches an API key unchanged), while numeric and boolean settings
// use the typed value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vex::config {

class Value;
using Table = std::vector<std::pair<std::string, Value>>;
using Array = std::vector<Value>;

class Value {
 public:
  enum class Kind { Nil, Bool, Int, UInt, Float, String, Table, Array };

  Value() = default;  // nil
  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Value(Data(std::in_place_index<1>, b)); }
  static Value integer(int64_t i) { return Value(Data(std::in_place_index<2>, i)); }
  // An unsigned number above the signed 64-bit range (JSON files can hold one).
  static Value unsigned_integer(uint64_t u) { return Value(Data(std::in_place_index<3>, u)); }
  static Value floating(double d) { return Value(Data(std::in_place_index<4>, d)); }
  static Value string(std::string s) { return Value(Data(std::in_place_index<5>, std::move(s))); }
  static Value table(Table t = {}) { return Value(Data(std::in_place_index<6>, std::move(t))); }
  static Value array(Array a = {}) { return Value(Data(std::in_place_index<7>, std::move(a))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_nil() const { return kind() == Kind::Nil; }
  bool is_table() const { return kind() == Kind::Table; }
  bool is_array() const { return kind() == Kind::Array; }

  bool as_bool() const { return std::get<1>(data_); }
  int64_t as_int() const { return std::get<2>(data_); }
  uint64_t as_uint() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  const std::string& as_string() const { return std::get<5>(data_); }
  const Table& as_table() const { return std::get<6>(data_); }
  Table& as_table() { return std::get<6>(data_); }
  const Array& as_array() const { return std::get<7>(data_); }
  Array& as_array() { return std::get<7>(data_); }

  // The key's value in a table, or null (also when this is no table).
  const Value* find(std::string_view key) const;
  // The key's value in this table, created as nil when missing. This must be a table.
  Value& entry(std::string_view key);

  // The original text of a value that came from the environment.
  const std::optional<std::string>& source_text() const { return source_text_; }
  Value&& with_source_text(std::string text) && {
    source_text_ = std::move(text);
    return std::move(*this);
  }

  // Merges a higher source into this one: tables key by key (a non-table here becomes a
  // table), anything else replaces what is here.
  void merge(Value higher);

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  using Data = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Table, Array>;
  explicit Value(Data d) : data_(std::move(d)) {}
  Data data_;
  std::optional<std::string> source_text_;
};

// How error messages name a kind of node: "a boolean", "an integer", "a table" ...
const char* kind_description(Value::Kind kind);

}  // namespace vex::config
