/*
 * Stores typed record fields as leaves of a Value tree. The field overloads convert or check their
 * value and hand it to put, which asks current for the table at the section path. section changes
 * that path, so a field lands under the sections open at the time of the call.
 */
#include "config/source_writer.h"

#include <limits>

#include "core/utf8.h"

namespace vex::config {

Value& SourceWriter::current() {
  Value* v = &root_;
  for (const std::string& k : path_) {
    Value* next = &v->entry(k);
    // A value here that is not a table is replaced by an empty one, losing what it held.
    if (!next->is_table()) *next = Value::table();
    v = next;
  }
  return *v;
}

std::string SourceWriter::path_text(std::string_view key) const {
  std::string out;
  // With the path {"server"} and the key "port" this gives "server.port", the name put into
  // errors.
  for (const std::string& k : path_) out += k + ".";
  return out + std::string(key);
}

SourceWriter::Status SourceWriter::put(std::string_view key, Value v) {
  current().entry(key) = std::move(v);
  return {};
}

SourceWriter::Status SourceWriter::field(std::string_view key, uint64_t v) {
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  // Checked before put, so a refused value leaves the tree as it was; 9223372036854775807 still
  // passes.
  if (v > kMax)
    return Err(ConfigError(ConfigErrorKind::OutOfRange,
                           "u64 value " + std::to_string(v) +
                               " is greater than the max supported value " + std::to_string(kMax),
                           path_text(key)));
  return put(key, Value::integer(static_cast<int64_t>(v)));
}

SourceWriter::Status SourceWriter::field(std::string_view key, const std::filesystem::path& v) {
  const std::string& s = v.native();
  if (!utf8::is_valid(s))
    return Err(ConfigError(ConfigErrorKind::InvalidValue, "path contains invalid UTF-8 characters",
                           path_text(key)));
  return put(key, Value::string(s));
}

SourceWriter::Status SourceWriter::field(std::string_view key, const std::vector<std::string>& v) {
  Array a;
  for (const auto& s : v) a.push_back(Value::string(s));
  return put(key, Value::array(std::move(a)));
}

SourceWriter::Status SourceWriter::field(std::string_view key, const std::set<std::string>& v) {
  // A set iterates in sorted order, so equal sets write equal arrays.
  Array a;
  for (const auto& s : v) a.push_back(Value::string(s));
  return put(key, Value::array(std::move(a)));
}

}  // namespace vex::config
