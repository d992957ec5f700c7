/*
 * Runs the JSON library's parser over a tool's text and turns its exceptions into error results.
 */
#include "discover/tool_json.h"

#include <string>

namespace vex::discover {

json_read::JsonResult<json_read::Json> parse_tool_json(std::string_view text) {
  try {
    return json_read::Json::parse(text.begin(), text.end());
  } catch (const json_read::Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the bracket tag.
    std::string what = e.what();
    // Both separator characters go with close + 2; a message without the tag stays whole.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string::npos)
      what.erase(0, close + 2);
    return Err(json_read::JsonError(std::move(what)));
  }
}

}  // namespace vex::discover
