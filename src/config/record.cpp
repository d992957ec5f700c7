/*
 * Holds the reading and debug text of the leaf types, those that are neither records, tagged
 * sections, numbers, booleans nor named enumerations. The templates in the header pick a read_leaf
 * overload by the type of its last argument, a null pointer that is not read. Each overload first
 * gets a text, strictly or with conversion, and then parses it into its type; a set of names takes
 * its own route for lists and environment text. Failures carry the key path, so the caller can
 * pass them on unchanged.
 */
#include "config/record.h"

#include <iterator>

#include "config/sources.h"

namespace vex::config::record {

namespace {

// The one place where strict matters for these leaves: values inside a tagged section must already
// be texts, while elsewhere to_text may convert them.
Result<std::string, ConfigError> text(const Value& v, const KeyPath& at, bool strict) {
  return strict ? strict_text(v, at) : to_text(v, at);
}

}  // namespace

// ---- reading ------------------------------------------------------------------------------

Result<std::string, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, std::string*) {
  return text(v, at, strict);
}

Result<std::filesystem::path, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict,
                                                     std::filesystem::path*) {
  VEX_TRY_ASSIGN(std::string t, text(v, at, strict));
  // Any text is taken as a path; nothing is looked up on disk here.
  return std::filesystem::path(t);
}

Result<Url, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, Url*) {
  VEX_TRY_ASSIGN(std::string t, text(v, at, strict));
  auto u = Url::parse(t);
  if (!u)
    return Err(ConfigError(ConfigErrorKind::InvalidValue,
                           "invalid value: " + describe(v, at.secret) + ", expected an absolute URL (" +
                               u.error() + ")",
                           at.path));
  return std::move(u).value();
}

Result<SocketAddress, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, SocketAddress*) {
  VEX_TRY_ASSIGN(std::string t, text(v, at, strict));
  auto a = SocketAddress::parse(t);
  if (!a)
    return Err(ConfigError(ConfigErrorKind::InvalidValue,
                           "invalid socket address syntax: " + describe(v, at.secret), at.path));
  return *a;
}

Result<Targets, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, Targets*) {
  VEX_TRY_ASSIGN(std::string t, text(v, at, strict));
  auto targets = Targets::from_str(t);
  // The parser's message is kept as it is under the Custom kind, and the key path is added beside
  // it.
  if (!targets) return Err(ConfigError(ConfigErrorKind::Custom, targets.error().message(), at.path));
  return std::move(targets).value();
}

Result<RetentionValue, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, RetentionValue*) {
  VEX_TRY_ASSIGN(std::string t, text(v, at, strict));
  auto r = RetentionValue::from_str(t);
  if (!r) return Err(ConfigError(ConfigErrorKind::Custom, r.error().message(), at.path));
  return *r;
}

Result<PreprocessSteps, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict,
                                               PreprocessSteps*) {
  VEX_TRY_ASSIGN(std::string t, text(v, at, strict));
  // Parsing steps has no failure of its own, so an error for this key can come just from getting
  // the text.
  return PreprocessSteps::parse(t);
}

// A list of names, each kept once; from the environment, one text of names separated by commas.
Result<std::set<std::string>, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict,
                                                     std::set<std::string>*) {
  // Tested before the list check below, which would reject the single text an environment variable
  // gives. "blur,crop" becomes the two names blur and crop, whatever strict says.
  if (!v.is_array() && v.source_text()) {
    std::vector<std::string> items = environment_list(*v.source_text());
    return std::set<std::string>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  if (!v.is_array()) return Err(invalid_type(v, "a sequence", at));
  std::set<std::string> out;
  const Array& a = v.as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    // The index becomes part of the path, so a bad third entry of media.filters is reported at
    // "media.filters.2".
    VEX_TRY_ASSIGN(std::string s, text(a[i], at.child(std::to_string(i)), strict));
    // A repeated name is dropped silently by the set.
    out.insert(std::move(s));
  }
  return out;
}

// ---- debug text ---------------------------------------------------------------------------

std::string dquote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Escapes quotes and backslashes, so a"b is shown as "a\"b" and the end of the text stays
    // clear.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A secret is replaced as a whole, so neither its length nor whether it is empty shows.
std::string debug_leaf(const std::string& v, bool secret) { return secret ? "<redacted>" : dquote(v); }
std::string debug_leaf(const std::filesystem::path& v, bool) { return dquote(v.native()); }
// A URL never shows its password, secret or not.
std::string debug_leaf(const Url& v, bool) { return dquote(v.without_password()); }
std::string debug_leaf(const SocketAddress& v, bool) { return v.to_string(); }
std::string debug_leaf(const Targets& v, bool) { return "Targets(" + dquote(v.to_string()) + ")"; }
std::string debug_leaf(const RetentionValue& v, bool) { return v.debug_text(); }
// Shows the steps in their urlencoded form, so a space in a value appears as "+".
std::string debug_leaf(const PreprocessSteps& v, bool) { return "PreprocessSteps(" + dquote(v.to_string()) + ")"; }
std::string debug_leaf(const std::set<std::string>& v, bool) {
  std::string out = "{";
  // out starts as the opening brace, so a size above 1 means a name is already there and a comma
  // is due; an empty set gives "{}".
  for (const auto& s : v) out += (out.size() > 1 ? ", " : "") + dquote(s);
  return out + "}";
}

}  // namespace vex::config::record
