// Helpers of the command-line tests: parsing word lists and reading the override source.
#pragma once

#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "config/cli/args.h"
#include "config/cli/overrides.h"
#include "config/config_format.h"

namespace vex::cli::test {

// "vexilo" followed by the words.
inline std::vector<std::string> command_line(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/vexilo");
  return words;
}

inline std::variant<Args, ParseExit> parse(std::vector<std::string> words) {
  return Args::try_parse(command_line(std::move(words)));
}

// The parsed command line; a failed parse fails the test.
inline Args parsed(std::vector<std::string> words) {
  auto outcome = parse(words);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "parse failed with status " << exit->status << ": " << exit->err;
    return Args{};
  }
  return std::get<Args>(std::move(outcome));
}

inline std::string scalar_text(const config::Value& v) {
  using K = config::Value::Kind;
  switch (v.kind()) {
    case K::Bool: return v.as_bool() ? "true" : "false";
    case K::Int: return std::to_string(v.as_int());
    case K::UInt: return std::to_string(v.as_uint());
    case K::Float: return std::to_string(v.as_float());
    case K::String: return v.as_string();
    default: return "?";
  }
}

// Every key the override source holds, as "dotted.key=value" in written order; lists as
// "[a,b]". Tables without keys leave no line.
inline void flatten(const config::Value& v, const std::string& at, std::vector<std::string>& out) {
  if (v.is_table()) {
    for (const auto& [k, child] : v.as_table()) flatten(child, at.empty() ? k : at + "." + k, out);
  } else if (v.is_array()) {
    std::string items;
    for (const auto& item : v.as_array()) items += (items.empty() ? "" : ",") + scalar_text(item);
    out.push_back(at + "=[" + items + "]");
  } else {
    out.push_back(at + "=" + scalar_text(v));
  }
}

inline std::vector<std::string> override_keys(const config::ConfigFormat& overrides) {
  auto tree = config::write_overrides(overrides);
  EXPECT_TRUE(tree) << tree.error().message();
  std::vector<std::string> out;
  if (tree) flatten(*tree, "", out);
  return out;
}

}  // namespace vex::cli::test
