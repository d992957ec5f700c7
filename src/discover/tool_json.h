// Parsing the JSON that media tools print: exactly one value with only whitespace after it.
// Unlike the readers of the service's own records, duplicate keys are let through: tools
// repeat keys inside members the service never reads (ImageMagick's "properties").
#pragma once

#include <string_view>

#include "core/json_read.h"

namespace vex::discover {

json_read::JsonResult<json_read::Json> parse_tool_json(std::string_view text);

}  // namespace vex::discover
