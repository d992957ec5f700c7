// Reading a YAML configuration file into a configuration tree.
#pragma once

#include <string>

#include "core/result.h"
#include "config/value.h"

namespace vex::config {

// The first document of `text`. Plain scalars are typed by the YAML core schema (null,
// booleans, integers, floats, else text); quoted and block scalars are text. On failure,
// the parser's complaint with its line.
Result<Value, std::string> read_yaml(const std::string& text);

}  // namespace vex::config
