// Reading a RON (Rusty Object Notation) configuration file into a configuration tree.
//
// Structs "(key: value, ...)" and maps "{"key": value}" become tables, lists and tuples
// arrays, Some(x) its value and None a null; a bare identifier other than true, false and
// None (an enumeration variant) reads as its text.
#pragma once

#include <string>

#include "core/result.h"
#include "config/value.h"

namespace vex::config {

Result<Value, std::string> read_ron(const std::string& text);

}  // namespace vex::config
