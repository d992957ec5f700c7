#include "handlers/proxy_key.h"

#include <vector>

#include "config/url.h"
#include "core/hex.h"

namespace vex::handlers {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Escapes of unreserved characters decoded, the hex digits of the others in upper case; a
// "%" that starts no escape stays as it is.
std::string normalise_escapes(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = -1, lo = -1;
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex::digit_value(in[i + 1])) >= 0 && (lo = hex::digit_value(in[i + 2])) >= 0) {
      auto c = static_cast<unsigned char>(hi * 16 + lo);
      if (unreserved(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[hi];
        out += kHex[lo];
      }
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// The path with "." and ".." segments resolved as the URL Standard's path parser does: a
// ".." above the root stays at the root, and a path ending in "." or ".." ends in "/".
std::string resolve_dots(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.push_back({});
    } else if (segment == ".") {
      if (last) kept.push_back({});
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view s : kept) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string proxy_key(std::string_view url) {
  auto parsed = config::Url::parse(url);
  if (!parsed.has_value()) return std::string(url);
  const std::string& text = parsed.value().str();
  // The serialisation is scheme ":" ["//" authority] path ["?" query] ["#" fragment]; the
  // authority holds no "/", "?" or "#".
  std::size_t start = text.find(':') + 1;
  if (text.compare(start, 2, "//") == 0) start = text.find('/', start + 2);
  if (start == std::string::npos) return text;
  std::size_t end = text.find_first_of("?#", start);
  std::string path = std::string(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string key = text.substr(0, start) + resolve_dots(normalise_escapes(path));
  if (end != std::string::npos) key += normalise_escapes(std::string_view(text).substr(end));
  return key;
}

boost::asio::awaitable<repo::RepoResult<std::optional<Alias>>> related_proxy(repo::ArcRepo repo,
                                                                            std::string url) {
  std::string key = proxy_key(url);
  repo::RepoResult<std::optional<Alias>> found = co_await repo->related(key);
  if (!found.has_value() || found.value()) co_return found;
  auto plain = config::Url::parse(url);
  if (!plain.has_value() || plain.value().str() == key) co_return found;
  co_return co_await repo->related(plain.value().str());
}

}  // namespace vex::handlers
