/*
 * Builds Value trees from a configuration file and from environment variables. file_source settles
 * which file and format to use, and parse_file reads it whole and passes the text to the parser
 * for that format, turning failures into a ConfigError that names the file. For the environment,
 * process_environment supplies name and value pairs, and environment_source places them at the
 * path environment_keys finds in the name, with a type chosen by typed.
 */
#include "config/sources.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "config/text.h"
#include "config/ron_reader.h"
#include "config/yaml_reader.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace vex::config {

namespace {

// The order is also the search order of file_source: with both app.toml and app.json present,
// app.toml is read. A new extension needs its branch in parse_file too, since whatever is left
// there goes to read_ron.
constexpr std::string_view kExtensions[] = {"toml", "json", "yaml", "yml", "ron"};

Value from_toml(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Value out = Value::table();
    for (const auto& [k, v] : *t) out.entry(std::string(k.str())) = from_toml(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    Array out;
    for (const auto& e : *a) out.push_back(from_toml(e));
    return Value::array(std::move(out));
  }
  if (const auto* s = node.as_string()) return Value::string(s->get());
  if (const auto* i = node.as_integer()) return Value::integer(i->get());
  if (const auto* f = node.as_floating_point()) return Value::floating(f->get());
  if (const auto* b = node.as_boolean()) return Value::boolean(b->get());
  // Dates and times have no setting of their own; they read as their TOML text.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  else if (const auto* t = node.as_time()) text << t->get();
  else if (const auto* dt = node.as_date_time()) text << dt->get();
  return Value::string(text.str());
}

Value from_json(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      Value out = Value::table();
      for (const auto& [k, v] : j.items()) out.entry(k) = from_json(v);
      return out;
    }
    case nlohmann::json::value_t::array: {
      Array out;
      for (const auto& e : j) out.push_back(from_json(e));
      return Value::array(std::move(out));
    }
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value::integer(j.get<int64_t>());
    // The parser gives non-negative integers this type, so 8080 arrives here and is turned into a
    // signed integer; what exceeds INT64_MAX stays unsigned.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value::integer(static_cast<int64_t>(u));
      return Value::unsigned_integer(u);
    }
    case nlohmann::json::value_t::number_float: return Value::floating(j.get<double>());
    default: return Value();
  }
}

ConfigError file_error(const std::filesystem::path& path, const std::string& what) {
  return ConfigError(ConfigErrorKind::File, "configuration file \"" + path.string() + "\": " + what);
}

Result<Value, ConfigError> parse_file(const std::filesystem::path& path, std::string_view ext) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(file_error(path, "could not be opened"));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Err(file_error(path, "could not be read"));
  const std::string text = buf.str();
  if (ext == "toml") {
    try {
      toml::table t = toml::parse(text, path.string());
      return from_toml(t);
    } catch (const toml::parse_error& e) {
      const auto& at = e.source().begin;
      return Err(file_error(path, std::string(e.description()) + " (line " + std::to_string(at.line) +
                                      ", column " + std::to_string(at.column) + ")"));
    }
  }
  if (ext == "json") {
    // The last argument turns exceptions off, so bad input comes back as a discarded value.
    auto j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded()) return Err(file_error(path, "is not valid JSON"));
    return from_json(j);
  }
  if (ext == "yaml") {
    auto y = read_yaml(text);
    if (!y) return Err(file_error(path, y.error()));
    return std::move(y).value();
  }
  auto r = read_ron(text);
  if (!r) return Err(file_error(path, r.error()));
  return std::move(r).value();
}

// Typed like a setting written by hand: booleans, then integers, then floats, else text.
Value typed(const std::string& text) {
  const std::string lower = ascii_lower(text);
  if (lower == "true") return Value::boolean(true);
  if (lower == "false") return Value::boolean(false);
  std::string_view s(text);
  // from_chars takes no leading plus, so "+5" loses it to be read as 5; text that turns out to be
  // no number is returned with it.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t i = 0;
  if (!s.empty() && s.front() != '+') {
    // The whole text must be used up: "1.5" stops at the dot and goes on to the float attempt,
    // "7d" fails both and stays text. An integer too large for int64_t is tried as a float.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && p == s.data() + s.size()) return Value::integer(i);
    double d = 0;
    auto [pf, ecf] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ecf == std::errc() && pf == s.data() + s.size()) return Value::floating(d);
  }
  return Value::string(text);
}

}  // namespace

Result<Value, ConfigError> file_source(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup counts as no file. A file found under
  // the exact path must have a listed extension in lower case, and the search below is not tried
  // for it.
  if (std::filesystem::is_regular_file(path, ec)) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (std::string_view known : kExtensions)
      if (ext == known) return parse_file(path, ext == "yml" ? "yaml" : ext);
    return Err(file_error(path, "is not of a registered file format"));
  }
  for (std::string_view ext : kExtensions) {
    std::filesystem::path candidate = path;
    // Appended, not replaced: "app.local" leads to "app.local.toml".
    candidate += "." + std::string(ext);
    if (std::filesystem::is_regular_file(candidate, ec)) return parse_file(candidate, ext == "yml" ? "yaml" : ext);
  }
  return Err(file_error(path, "not found"));
}

// "VEXILO__SERVER__MAX_SIZE" gives {"server", "max_size"}: the name is matched and returned in
// lower case, and a single underscore stays part of its key. A returned list has at least one key,
// which environment_source relies on when it calls back().
std::optional<std::vector<std::string>> environment_keys(std::string_view name) {
  constexpr std::string_view kPrefix = "vexilo__";
  if (name.size() <= kPrefix.size()) return std::nullopt;
  const std::string lower = ascii_lower(name);
  if (lower.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::vector<std::string> keys;
  std::string_view rest(lower);
  rest.remove_prefix(kPrefix.size());
  while (true) {
    size_t sep = rest.find("__");
    keys.emplace_back(rest.substr(0, sep));
    // A variable that names an empty key can name no setting.
    if (keys.back().empty()) return std::nullopt;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 2);
  }
  return keys;
}

Value environment_source(const Environment& environment) {
  Value out = Value::table();
  for (const auto& [name, value] : environment) {
    std::optional<std::vector<std::string>> keys = environment_keys(name);
    if (!keys) continue;
    Value* at = &out;
    for (size_t i = 0; i + 1 < keys->size(); ++i) {
      Value* next = &at->entry((*keys)[i]);
      // A plain value met on the way gives way to a table, so when one variable names a value and
      // another a key below it, the later pair decides.
      if (!next->is_table()) *next = Value::table();
      at = next;
    }
    // The raw text goes along because typing can lose detail: "007" becomes the integer 7.
    at->entry(keys->back()) = typed(value).with_source_text(value);
  }
  return out;
}

std::vector<std::string> environment_list(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  std::vector<std::string> out;
  // The last item sets pos to one past the size, which ends the loop. " a, ,b" gives "a" and "b":
  // items are trimmed and blank ones dropped.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(pos, comma - pos);
    const std::size_t b = item.find_first_not_of(ws);
    if (b != std::string_view::npos) out.emplace_back(item.substr(b, item.find_last_not_of(ws) - b + 1));
    pos = comma + 1;
  }
  return out;
}

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Split at the first equals sign, so "K=a=b" has the value "a=b".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace vex::config
