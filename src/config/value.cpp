/*
 * Looks up, adds and merges keys in the configuration tree. Tables are searched linearly, and
 * merge uses entry to find or create each key before descending into it.
 */
#include "config/value.h"

namespace vex::config {

const Value* Value::find(std::string_view key) const {
  if (!is_table()) return nullptr;
  for (const auto& [k, v] : as_table())
    if (k == key) return &v;
  return nullptr;
}

// The reference is into a vector, so adding another key to this table may invalidate it.
Value& Value::entry(std::string_view key) {
  Table& t = as_table();
  for (auto& [k, v] : t)
    if (k == key) return v;
  t.emplace_back(std::string(key), Value());
  return t.back().second;
}

void Value::merge(Value higher) {
  if (!higher.is_table()) {
    *this = std::move(higher);
    return;
  }
  if (!is_table()) *this = Value::table();
  // The old source text no longer describes the merged table.
  source_text_.reset();
  for (auto& [k, v] : higher.as_table()) entry(k).merge(std::move(v));
}

const char* kind_description(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Nil: return "a null value";
    case Value::Kind::Bool: return "a boolean";
    case Value::Kind::Int:
    case Value::Kind::UInt: return "an integer";
    case Value::Kind::Float: return "a floating-point number";
    case Value::Kind::String: return "a string";
    case Value::Kind::Table: return "a table";
    case Value::Kind::Array: return "an array";
  }
  return "a value";
}

}  // namespace vex::config
