// Records described once.
//
// Each configuration record lists its members once, with VEX_CONFIG_RECORD right after its
// definition. That list drives everything done with a record: reading it from the merged
// tree, writing it as a source or for saving, its debug text and its equality. A member's
// type decides how its value is read, written and shown:
//   - std::optional: the key may be absent (or nil); absent writes nothing, shows "None";
//   - a nested record: a section; one whose members are all optional may be absent;
//   - a tagged section (TaggedSection below): "type" names the record it holds, and its
//     values are read strictly, each only in its own kind;
//   - an unsigned number narrower than 64 bits: values above its range are held at its
//     maximum;
//   - a text: taken as it was written, environment values included ("0123" stays "0123");
//   - a set of names: a list, or from the environment one text of names separated by commas.
// Secrets are marked per record by secret_member (beside the records), tagged sections by
// TaggedSection (beside their variant).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/operators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

#include "config/convert.h"
#include "config/error.h"
#include "config/media_names.h"
#include "config/preprocess_steps.h"
#include "config/retention.h"
#include "config/socket_address.h"
#include "config/source_writer.h"
#include "config/targets.h"
#include "config/url.h"
#include "config/value.h"
#include "core/result.h"

// Describes record T: its members in the order they are read, saved and shown, which is
// their declaration order. A member left out of the list would silently never be read or
// saved, so the build checks that the list names as many members as T has. The record's
// name is the one errors and the debug text use.
#define VEX_CONFIG_RECORD(T, ...)                                                            \
  BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))                                                 \
  static_assert(boost::pfr::tuple_size_v<T> == ::vex::config::record::member_count<T>(),     \
                "VEX_CONFIG_RECORD(" #T ", ...) must list every member of " #T);             \
  [[maybe_unused]] constexpr std::string_view record_name(const T*) { return #T; }

namespace vex::config {

// Described records compare member by member.
using boost::describe::operators::operator==;

// A record's members that are secrets: errors never quote their values and the debug text
// hides them. Records holding a secret overload this beside their definition.
template <class R>
constexpr bool secret_member(const R*, std::string_view) {
  return false;
}

// A choice of two records in one section, told apart by its "type" key. Specialised
// beside each variant: `name` for errors, `tags` in the order of the alternatives.
template <class V>
struct TaggedSection;

namespace record {

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;
template <class T>
concept Tagged = requires { TaggedSection<T>::name; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R, class D>
using member_t = std::remove_cvref_t<decltype(std::declval<R&>().*D::pointer)>;

template <class R>
using members = boost::describe::describe_members<R, boost::describe::mod_public>;

template <class R>
constexpr size_t member_count() {
  return boost::mp11::mp_size<members<R>>::value;
}

template <class R, template <class...> class L, class... D>
constexpr bool all_optional(L<D...>) {
  return (IsOptional<member_t<R, D>>::value && ...);
}

// Whether a key of this type may be left out.
template <class T>
constexpr bool may_be_absent() {
  if constexpr (IsOptional<T>::value) return true;
  else if constexpr (Described<T>) return all_optional<T>(members<T>{});
  else return false;
}

template <Described R>
constexpr std::string_view name_of() {
  return record_name(static_cast<const R*>(nullptr));
}

template <Described R>
bool is_secret(std::string_view key) {
  return secret_member(static_cast<const R*>(nullptr), key);
}

template <Tagged V>
const char* tag_of(const V& v) {
  return TaggedSection<V>::tags[v.index()];
}

// ---- leaves -----------------------------------------------------------------------------

using Status = SourceWriter::Status;

Result<std::string, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, std::string*);
Result<std::filesystem::path, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict,
                                                     std::filesystem::path*);
Result<Url, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, Url*);
Result<SocketAddress, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, SocketAddress*);
Result<Targets, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, Targets*);
Result<RetentionValue, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, RetentionValue*);
Result<PreprocessSteps, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict, PreprocessSteps*);
Result<std::set<std::string>, ConfigError> read_leaf(const Value& v, const KeyPath& at, bool strict,
                                                     std::set<std::string>*);

std::string dquote(std::string_view s);
std::string debug_leaf(const std::string& v, bool secret);
std::string debug_leaf(const std::filesystem::path& v, bool secret);
std::string debug_leaf(const Url& v, bool secret);
std::string debug_leaf(const SocketAddress& v, bool secret);
std::string debug_leaf(const Targets& v, bool secret);
std::string debug_leaf(const RetentionValue& v, bool secret);
std::string debug_leaf(const PreprocessSteps& v, bool secret);
std::string debug_leaf(const std::set<std::string>& v, bool secret);

// Calls f with each member descriptor of R; stops at the first failure f returns.
template <Described R, class F>
Status each_member(F&& f) {
  Status status;
  boost::mp11::mp_for_each<members<R>>([&](auto d) {
    if (status) status = f(d);
  });
  return status;
}

// ---- reading ------------------------------------------------------------------------------

template <Described R>
Result<R, ConfigError> read_record(const Value& v, const KeyPath& at, bool strict);
template <Tagged V>
Result<V, ConfigError> read_tagged(const Value& v, const KeyPath& at);

template <class T>
Result<T, ConfigError> read_value(const Value& v, const KeyPath& at, bool strict) {
  if constexpr (IsOptional<T>::value) {
    VEX_TRY_ASSIGN(auto inner, read_value<typename T::value_type>(v, at, strict));
    return T(std::move(inner));
  } else if constexpr (Described<T>) {
    return read_record<T>(v, at, strict);
  } else if constexpr (Tagged<T>) {
    return read_tagged<T>(v, at);
  } else if constexpr (std::is_same_v<T, bool>) {
    return strict ? strict_bool(v, at) : to_bool(v, at);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return strict ? strict_u64(v, at) : to_u64(v, at);
  } else if constexpr (std::is_unsigned_v<T>) {
    return to_uint<T>(v, at);
  } else if constexpr (ConfigEnum<T>) {
    return to_enum<T>(v, at);
  } else {
    return read_leaf(v, at, strict, static_cast<T*>(nullptr));
  }
}

// A table whose keys match the members by name (unknown keys skipped), or a list of the
// member values in order; strict records take lists of exactly that length.
template <Described R>
Result<R, ConfigError> read_record(const Value& v, const KeyPath& at, bool strict) {
  std::vector<FieldSpec> fields;
  boost::mp11::mp_for_each<members<R>>([&](auto d) {
    using D = decltype(d);
    fields.push_back({D::name, may_be_absent<member_t<R, D>>(), is_secret<R>(D::name)});
  });
  VEX_TRY_ASSIGN(RecordView view, RecordView::open(v, name_of<R>(), std::move(fields), at, strict));
  R out{};
  size_t i = 0;
  std::optional<ConfigError> failed;
  boost::mp11::mp_for_each<members<R>>([&](auto d) {
    using D = decltype(d);
    using M = member_t<R, D>;
    const size_t k = i++;
    if (failed) return;
    if (!view.get(k)) {
      out.*D::pointer = M{};
      return;
    }
    auto r = read_value<M>(view.required(k), view.path(k), strict);
    if (!r) failed = std::move(r).error();
    else out.*D::pointer = std::move(r).value();
  });
  if (failed) return Err(std::move(*failed));
  return out;
}

template <class V, size_t I>
Result<V, ConfigError> read_alternative(const TaggedView& t, const KeyPath& at) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (t.tag != I) return read_alternative<V, I + 1>(t, at);
  }
  VEX_TRY_ASSIGN(auto r, (read_record<std::variant_alternative_t<I, V>>(t.body, at, true)));
  return V(std::move(r));
}

template <Tagged V>
Result<V, ConfigError> read_tagged(const Value& v, const KeyPath& at) {
  using S = TaggedSection<V>;
  VEX_TRY_ASSIGN(TaggedView t, open_tagged(v, S::name, S::tags[0], S::tags[1], at));
  return read_alternative<V, 0>(t, at);
}

// ---- writing ------------------------------------------------------------------------------

template <Described R>
Status write_members(SourceWriter& w, const R& r);

// A value under `key`: absent optional values write nothing, a present optional record
// writes its table even when it holds no key.
template <class T>
Status write_value(SourceWriter& w, std::string_view key, const T& v) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return {};
    if constexpr (Described<typename T::value_type>) {
      return w.section(key, [&] {
        w.ensure_table();
        return write_members(w, *v);
      });
    } else {
      return write_value(w, key, *v);
    }
  } else if constexpr (Described<T>) {
    return w.section(key, [&] { return write_members(w, v); });
  } else if constexpr (Tagged<T>) {
    return w.section(key, [&]() -> Status {
      VEX_TRY(w.field("type", tag_of(v)));
      return std::visit([&](const auto& a) { return write_members(w, a); }, v);
    });
  } else {
    return w.field(key, v);
  }
}

template <Described R>
Status write_members(SourceWriter& w, const R& r) {
  return each_member<R>([&](auto d) { return write_value(w, decltype(d)::name, r.*decltype(d)::pointer); });
}

// ---- completing a record ------------------------------------------------------------------

// Copies each member of `from` into the member of `to` of the same name; a member that is an
// unset optional in `from` but not in `to` leaves `to` as it was.
template <Described To, Described From>
void assign_given(To& to, const From& from) {
  boost::mp11::mp_for_each<members<From>>([&](auto f) {
    using F = std::remove_cvref_t<decltype(f)>;
    boost::mp11::mp_for_each<members<To>>([&](auto t) {
      using T = std::remove_cvref_t<decltype(t)>;
      if constexpr (std::string_view(F::name) == std::string_view(T::name)) {
        const auto& given = from.*F::pointer;
        auto& slot = to.*T::pointer;
        if constexpr (std::is_same_v<member_t<From, F>, member_t<To, T>>) slot = given;
        else if (given) slot = *given;
      }
    });
  });
}

// ---- debug text ---------------------------------------------------------------------------

template <Described R>
std::string debug_record(const R& r);

template <class T>
std::string debug_value(const T& v, bool secret) {
  if constexpr (IsOptional<T>::value) {
    if (!v) return "None";
    return "Some(" + (secret ? std::string("<redacted>") : debug_value(*v, false)) + ")";
  } else if constexpr (Described<T>) {
    return debug_record(v);
  } else if constexpr (Tagged<T>) {
    return std::visit([](const auto& a) { return debug_record(a); }, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_unsigned_v<T>) {
    return std::to_string(v);
  } else if constexpr (ConfigEnum<T>) {
    return std::string(debug_name(v));
  } else {
    return debug_leaf(v, secret);
  }
}

// "Name { key: value, ... }".
template <Described R>
std::string debug_record(const R& r) {
  std::string out = std::string(name_of<R>()) + " { ";
  bool first = true;
  boost::mp11::mp_for_each<members<R>>([&](auto d) {
    using D = decltype(d);
    out += (first ? "" : ", ") + std::string(D::name) + ": " + debug_value(r.*D::pointer, is_secret<R>(D::name));
    first = false;
  });
  return out + " }";
}

}  // namespace record
}  // namespace vex::config
