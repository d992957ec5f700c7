// SourceWriter: writes records into a configuration tree, one leaf at a time.
//
// Entering a section adds nothing by itself; only leaves create entries, so a record that
// writes no field leaves no trace and the lower layers show through. Numbers above the
// signed 64-bit range and paths that are not UTF-8 cannot be written and fail.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "config/error.h"
#include "config/media_names.h"
#include "config/preprocess_steps.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/targets.h"
#include "config/url.h"
#include "config/value.h"
#include "core/result.h"

namespace vex::config {

class SourceWriter {
 public:
  using Status = Result<void, ConfigError>;

  SourceWriter() : root_(Value::table()) {}

  Status field(std::string_view key, bool v) { return put(key, Value::boolean(v)); }
  Status field(std::string_view key, uint64_t v);
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, uint64_t>)
  Status field(std::string_view key, T v) {
    return field(key, static_cast<uint64_t>(v));
  }
  Status field(std::string_view key, std::string_view v) { return put(key, Value::string(std::string(v))); }
  Status field(std::string_view key, const std::string& v) { return put(key, Value::string(v)); }
  Status field(std::string_view key, const char* v) { return put(key, Value::string(v)); }
  Status field(std::string_view key, const std::filesystem::path& v);
  Status field(std::string_view key, const SocketAddress& v) { return put(key, Value::string(v.to_string())); }
  Status field(std::string_view key, const Url& v) { return put(key, Value::string(v.str())); }
  Status field(std::string_view key, const RetentionValue& v) { return put(key, Value::string(v.to_string())); }
  Status field(std::string_view key, const Targets& v) { return put(key, Value::string(v.to_string())); }
  Status field(std::string_view key, const PreprocessSteps& v) { return put(key, Value::string(v.to_string())); }
  Status field(std::string_view key, const std::vector<std::string>& v);
  Status field(std::string_view key, const std::set<std::string>& v);
  template <class E>
    requires ConfigEnum<E>
  Status field(std::string_view key, E v) {
    return put(key, Value::string(std::string(config_name(v))));
  }
  // An absent value writes nothing.
  template <class T>
  Status field(std::string_view key, const std::optional<T>& v) {
    if (!v) return {};
    return field(key, *v);
  }

  // Writes the fields that f writes under key.
  template <class F>
  Status section(std::string_view key, F&& f) {
    path_.emplace_back(key);
    Status s = f();
    path_.pop_back();
    return s;
  }
  // Creates the table at the current path even if no field lands in it (saving a record
  // that is present but empty).
  void ensure_table() { current(); }

  Value take() && { return std::move(root_); }

 private:
  Status put(std::string_view key, Value v);
  Value& current();
  std::string path_text(std::string_view key) const;

  Value root_;
  std::vector<std::string> path_;
};

}  // namespace vex::config
