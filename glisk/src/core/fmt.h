// glisk formatter: `format("text {} and {:?}", a, b)` with display ({}) and debug ({:?})
// forms, "{{" and "}}" escapes. g++ 12 has no <format>, and the engine takes no
// dependency beyond the standard library.
//
// A type takes part by giving itself members
//   void fmt_display(std::string& out) const;   // {}
//   void fmt_debug(std::string& out) const;     // {:?}  (defaults to fmt_display)
// Integers, bool, characters, strings, std::optional, std::vector, std::pair and
// std::filesystem::path are built in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace glisk {

namespace fmt_detail {
void append_u128(std::string& out, unsigned __int128 v);
void append_quoted(std::string& out, std::string_view s);
}  // namespace fmt_detail

// Both templates are declared before either is defined because each calls the other. For a
// std::string or an int, argument-dependent lookup would not find the later one in this namespace.
template <class T>
void fmt_display(std::string& out, const T& v);
template <class T>
void fmt_debug(std::string& out, const T& v);

// The member is tried on a const object, so a fmt_display that is not const does not count.
template <class T>
concept HasDisplay = requires(const T& t, std::string& s) { t.fmt_display(s); };
template <class T>
concept HasDebug = requires(const T& t, std::string& s) { t.fmt_debug(s); };

// The traits match the exact template, so they are asked about a type already stripped of const
// and reference.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
void fmt_display(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  // The order of the branches decides the form. A type's own member wins, and bool and char come
  // before the integer branches because they are integral too: otherwise true would print as 1 and
  // 'a' as 97.
  if constexpr (HasDisplay<U>) {
    v.fmt_display(out);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    out += v;
  } else if constexpr (std::is_same_v<U, unsigned __int128>) {
    fmt_detail::append_u128(out, v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    long long x = v;
    if (x < 0) {
      out += '-';
      // Widened before it is negated, since the smallest long long has no positive counterpart in
      // its own type. For -5 this appends the sign and then 5.
      fmt_detail::append_u128(out, static_cast<unsigned __int128>(-(static_cast<__int128>(x))));
    } else {
      fmt_detail::append_u128(out, static_cast<unsigned __int128>(x));
    }
  } else if constexpr (std::is_integral_v<U>) {
    fmt_detail::append_u128(out, static_cast<unsigned __int128>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    out += v.string();
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    // A const char* converts to string_view and so ends here, ahead of the pointer branch, and
    // prints its text instead of its address.
    out += std::string_view(v);
  } else if constexpr (std::is_pointer_v<U>) {
    static const char* digits = "0123456789abcdef";
    auto x = reinterpret_cast<std::uintptr_t>(v);
    std::string hex;
    // Takes the low four bits first and inserts each digit in front: 0x1f gives "f", then "1f". A
    // null pointer still yields one digit, "0x0".
    do {
      hex.insert(hex.begin(), digits[x & 15]);
      x >>= 4;
    } while (x != 0);
    out += "0x";
    out += hex;
  } else {
    // Optionals, vectors, maps and pairs have no separate display form, so "{}" on a vector
    // holding 1 and 2 also prints [1, 2].
    fmt_debug(out, v);
  }
}

template <class T>
void fmt_debug(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasDebug<U>) {
    v.fmt_debug(out);
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      out += "Some(";
      // Elements go through fmt_debug again, so nesting works and strings inside are quoted: an
      // optional string holding ab prints Some("ab").
      fmt_debug(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (IsVector<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      fmt_debug(out, x);
    }
    out += ']';
  } else if constexpr (IsMap<U>::value) {
    out += '{';
    bool first = true;
    // A std::map is walked in key order, so the text does not depend on the order of insertion, as
    // in {1: "a", 2: "b"}.
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      fmt_debug(out, k);
      out += ": ";
      fmt_debug(out, x);
    }
    out += '}';
  } else if constexpr (IsPair<U>::value) {
    out += '(';
    fmt_debug(out, v.first);
    out += ", ";
    fmt_debug(out, v.second);
    out += ')';
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    fmt_detail::append_quoted(out, v.string());
  } else if constexpr (std::is_same_v<U, char>) {
    out += '\'';
    out += v;
    out += '\'';
  } else if constexpr (!std::is_pointer_v<U> && std::is_convertible_v<const U&, std::string_view>) {
    // Covers std::string, string_view and character arrays such as literals; character pointers
    // have the next branch.
    fmt_detail::append_quoted(out, std::string_view(v));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    fmt_detail::append_quoted(out, std::string_view(v));
  } else {
    // Numbers, bools and types that have just fmt_display print the same in both forms.
    fmt_display(out, v);
  }
}

namespace fmt_detail {
// One argument with its type erased. The pointer is borrowed, so the argument must outlive the
// Arg, and both functions must be given this same pointer.
struct Arg {
  const void* p;
  void (*display)(std::string&, const void*);
  void (*debug)(std::string&, const void*);
};
template <class T>
Arg make_arg(const T& v) {
  // The lambdas capture nothing, so they convert to plain function pointers; T is fixed inside
  // them, which makes the cast back from void valid.
  return Arg{&v, [](std::string& o, const void* p) { fmt_display(o, *static_cast<const T*>(p)); },
             [](std::string& o, const void* p) { fmt_debug(o, *static_cast<const T*>(p)); }};
}
void format_into(std::string& out, std::string_view fmt, const Arg* args, std::size_t n);
}  // namespace fmt_detail

// Formats `fmt` with the arguments. A placeholder without an argument is kept as text.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::string out;
  // An array of length zero is not allowed, so a call without arguments passes null and a count of
  // 0. The string is still scanned, so "{{" becomes "{" here too.
  if constexpr (sizeof...(Args) == 0) {
    fmt_detail::format_into(out, fmt, nullptr, 0);
  } else {
    // The entries point at the caller's arguments, which live until the call ends, even when they
    // are temporaries.
    const fmt_detail::Arg a[] = {fmt_detail::make_arg(args)...};
    fmt_detail::format_into(out, fmt, a, sizeof...(Args));
  }
  return out;
}

template <class T>
std::string to_display(const T& v) {
  std::string s;
  fmt_display(s, v);
  return s;
}
template <class T>
std::string to_debug(const T& v) {
  std::string s;
  fmt_debug(s, v);
  return s;
}

}  // namespace glisk
