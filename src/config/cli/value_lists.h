// The fixed word lists of the options that take one word: the log format, the still-image
// and animation formats, and the video and audio codecs.
//
// Each word is the name by which the configuration file names the same value, and each list
// is in the enumeration's declaration order, which is also the order help and error
// messages show. Matching is exact: letter case counts, and there are no aliases or
// abbreviations ("jpg" and "JPEG" are not "jpeg").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/media_names.h"

namespace vex::cli {

// The accepted words, in list order.
template <class E>
  requires config::ConfigEnum<E>
std::vector<std::string_view> command_line_words() {
  std::vector<std::string_view> words;
  for (const auto& v : config::EnumNames<E>::values()) words.push_back(config::config_name(E(v)));
  return words;
}

// "compact, json, normal, pretty".
template <class E>
  requires config::ConfigEnum<E>
std::string command_line_word_list() {
  std::string out;
  for (std::string_view w : command_line_words<E>()) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// The value whose word equals `raw` exactly, or none.
template <class E>
  requires config::ConfigEnum<E>
std::optional<E> parse_command_line_value(std::string_view raw) {
  return config::from_config_name<E>(raw);
}

}  // namespace vex::cli
