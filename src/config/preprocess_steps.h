// PreprocessSteps: the processing steps applied to every uploaded image before it is saved,
// configured like a processing request's query string ("thumbnail=256&blur=2").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vex::config {

struct PreprocessSteps {
  // (name, value) pairs in configured order; repeats and empty values are kept.
  std::vector<std::pair<std::string, std::string>> inner;

  // Reads application/x-www-form-urlencoded text: pairs split at "&" (empty pieces
  // skipped) and at their first "="; "+" is a space; percent-escapes are decoded, and bytes
  // that are not UTF-8 become U+FFFD.
  static PreprocessSteps parse(std::string_view text);
  // The urlencoded form, which parses back to the same pairs.
  std::string to_string() const;

  friend bool operator==(const PreprocessSteps&, const PreprocessSteps&) = default;
};

}  // namespace vex::config
