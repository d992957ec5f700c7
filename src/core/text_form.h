// TextForm<T>: a value read from its own text form, as a request path segment or query
// value carries it, with T's text parser rather than T's structured (JSON) reader.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/alias.h"
#include "core/json_read.h"
#include "core/result.h"

namespace vex {

// The text parser of a wrapped type. Specialise for each wrapped type; parse returns T, or a
// Result whose error has a message().
template <class T>
struct TextParser;

template <>
struct TextParser<Alias> {
  static Alias parse(std::string_view text) { return Alias::from_existing(text); }
};

template <class T>
struct TextForm {
  T inner;

  // From the text a deserializer gave; its error passes through unchanged and no parse is
  // attempted. A failing parser's message becomes an error of the deserializer's type.
  template <class E>
  static Result<TextForm, E> read(Result<std::string, E> text) {
    if (!text) return Err(std::move(text).error());
    using Parsed = decltype(TextParser<T>::parse(std::string_view(*text)));
    if constexpr (std::is_same_v<Parsed, T>) {
      return TextForm{TextParser<T>::parse(*text)};
    } else {
      auto parsed = TextParser<T>::parse(*text);
      if (!parsed) return Err(E(parsed.error().message()));
      return TextForm{std::move(parsed).value()};
    }
  }

  // From a JSON value (a buffered query value): it must be a string.
  static json_read::JsonResult<TextForm> from_json(const nlohmann::ordered_json& v) {
    if (v.is_string()) return read(Result<std::string, json_read::JsonError>(v.get<std::string>()));
    return read(Result<std::string, json_read::JsonError>(Err(json_read::invalid_type(v, "a string"))));
  }

  std::string log_form() const { return "TextForm { inner: " + inner.log_form() + " }"; }
  friend bool operator==(const TextForm&, const TextForm&) = default;
};

}  // namespace vex
