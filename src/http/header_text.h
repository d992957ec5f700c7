// Header value checks shared by the middleware.
#pragma once

#include <string_view>

namespace vex::http {

// True when every byte is visible ASCII, a blank or a tab: a header value that reads as text.
inline bool is_visible_header_text(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return false;
  return true;
}

}  // namespace vex::http
