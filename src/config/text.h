// Small text helpers of the configuration.
#pragma once

#include <string>
#include <string_view>

namespace vex::config {

// ASCII letters lowered, every other byte kept. Names, levels, units and switches are ASCII,
// so this decides like full case folding for every text that can match them.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vex::config
