/*
 * Expands a format string into an output string and holds the digit and quoting helpers that the
 * header's templates call. The scan copies plain text and gives each placeholder the next argument
 * in order, through the function pointers stored with it.
 */
#include "core/fmt.h"

namespace glisk::fmt_detail {

void append_u128(std::string& out, unsigned __int128 v) {
  // The largest 128-bit value has 39 digits, so 40 bytes hold it. Digits fill from the end, and
  // zero still yields one digit.
  char buf[40];
  int i = 40;
  do {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(buf + i, 40 - i);
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

void format_into(std::string& out, std::string_view fmt, const Arg* args, std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (c == '{') {
      auto close = fmt.find('}', i);
      if (close == std::string_view::npos) {
        out.append(fmt.substr(i));
        return;
      }
      // For "{:?}" this is ":?"; anything in it other than a question mark has no effect.
      auto placeholder = fmt.substr(i + 1, close - i - 1);
      if (next < n) {
        if (placeholder.find('?') != std::string_view::npos) {
          args[next].debug(out, args[next].p);
        } else {
          args[next].display(out, args[next].p);
        }
        ++next;
      } else {
        out.append(fmt.substr(i, close - i + 1));
      }
      i = close;
    } else {
      out += c;
    }
  }
}

}  // namespace glisk::fmt_detail
