// The multipart form model: the declared form with its limits, the field definitions, part
// names parsed into segments and matched against the definitions, the result tree the
// handler receives, and the form machinery's error.
//
// In the service every form has one field, "images", a list of file fields; only the part
// name images[] reaches its file leaf. Trace events carry the target "fieldmill::types".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "core/errors/dyn_error.h"
#include "core/mime.h"
#include "core/result.h"
#include "multipart/parser.h"
#include "rivlet/stream.h"

namespace vex::multipart {

inline constexpr const char* kTypesTarget = "fieldmill::types";
inline constexpr const char* kUploadTarget = "fieldmill::upload";

class FormError final : public ErrorBase {
 public:
  enum class Kind : std::uint8_t {
    Payload, Multipart, ParseField, ParseInt, ParseFloat, ContentType, ContentDisposition, Field,
    FieldCount, FieldSize, FieldType, Filename, FileCount, FileSize, Panicked
  };
  explicit FormError(Kind kind, DynError cause = {}) : kind_(kind), cause_(std::move(cause)) {}
  // Payload for a failure of the HTTP layer, Multipart for every other.
  static FormError from_multipart(MultipartError e);

  Kind kind() const noexcept { return kind_; }
  // The display text of the kind ("File too large", ...).
  std::string message() const override;
  const ErrorBase* cause() const override { return cause_.empty() ? nullptr : &cause_; }
  // The variant name, with the carried error in parentheses.
  std::string log_form() const override;

 private:
  Kind kind_;
  DynError cause_;
};

// The service error for a form failure: kind Upload ("file-upload-error", 400), with the
// form error as its cause.
Error into_upload_error(const FormError& e);

// A file part's content as its callback reads it.
using FileStream = rivlet::BoxStream<Result<Bytes, FormError>>;

// Called once per file part with the file name, the part's content type and its content.
template <class T>
using FileCallback = std::function<boost::asio::awaitable<Result<T, Error>>(
    std::string filename, std::optional<MediaType> content_type, FileStream stream)>;

template <class T>
struct Field {
  enum class Kind : std::uint8_t { Array, Map, File, Bytes, Int, Float, Text };
  Kind kind = Kind::Bytes;
  std::shared_ptr<const Field> inner;                    // Array: every element's definition
  std::vector<std::pair<std::string, Field>> entries;    // Map, first match wins
  std::shared_ptr<const FileCallback<T>> callback;       // File

  static Field array(Field element) {
    Field f;
    f.kind = Kind::Array;
    f.inner = std::make_shared<const Field>(std::move(element));
    return f;
  }
  static Field map(std::vector<std::pair<std::string, Field>> entries) {
    Field f;
    f.kind = Kind::Map;
    f.entries = std::move(entries);
    return f;
  }
  static Field file(FileCallback<T> callback) {
    Field f;
    f.kind = Kind::File;
    f.callback = std::make_shared<const FileCallback<T>>(std::move(callback));
    return f;
  }
  static Field leaf(Kind kind) {
    Field f;
    f.kind = kind;
    return f;
  }

  std::string log_form() const {
    switch (kind) {
      case Kind::Array: return "Array(Array { inner: " + inner->log_form() + " })";
      case Kind::Map: {
        std::string out = "Map(Map { inner: [";
        for (std::size_t i = 0; i < entries.size(); ++i)
          out += (i ? ", (\"" : "(\"") + entries[i].first + "\", " + entries[i].second.log_form() + ")";
        return out + "] })";
      }
      case Kind::File: return "File";
      case Kind::Bytes: return "Bytes";
      case Kind::Int: return "Int";
      case Kind::Float: return "Float";
      case Kind::Text: return "Text";
    }
    return "?";
  }
};

// The declared form of one request; immutable once built and shared with its part tasks.
template <class T>
struct Form {
  std::vector<std::pair<std::string, Field<T>>> fields;
  std::uint32_t max_fields = 100;
  std::uint64_t max_field_size = 10000;
  std::uint32_t max_files = 1;
  std::uint64_t max_file_size = 40ull << 20;
  std::function<Error(FormError)> error_transformer;

  Form&& field(std::string name, Field<T> f) && {
    fields.emplace_back(std::move(name), std::move(f));
    return std::move(*this);
  }
  Form&& with_max_fields(std::uint32_t n) && { max_fields = n; return std::move(*this); }
  Form&& with_max_field_size(std::uint64_t n) && { max_field_size = n; return std::move(*this); }
  Form&& with_max_files(std::uint32_t n) && { max_files = n; return std::move(*this); }
  Form&& with_max_file_size(std::uint64_t n) && { max_file_size = n; return std::move(*this); }
  Form&& with_error_transformer(std::function<Error(FormError)> f) && {
    error_transformer = std::move(f);
    return std::move(*this);
  }
};

struct NameSegment {
  bool array = false;  // Array, or Map of `name`
  std::string name;
  std::string log_form() const { return array ? "Array" : "Map(\"" + name + "\")"; }
  friend bool operator==(const NameSegment&, const NameSegment&) = default;
};
using Segments = std::vector<NameSegment>;

// Split at every "[": "]" alone is Array, a piece ending in "]" is Map of it without its
// trailing "]"s, any other piece Map of itself. A name that starts with Array is
// ContentDisposition.
Result<Segments, FormError> parse_part_name(std::string_view name);

std::string segments_log_form(const Segments& segments, std::size_t from);
void trace_checking(const std::string& definition, const Segments& segments, std::size_t from);

template <class T>
struct LeafKind {
  typename Field<T>::Kind kind;
  std::shared_ptr<const FileCallback<T>> callback;  // File only
};

namespace detail {
template <class T>
std::optional<LeafKind<T>> match_field(const Field<T>& f, const Segments& s, std::size_t at);

template <class T>
std::optional<LeafKind<T>> match_map(const std::vector<std::pair<std::string, Field<T>>>& entries,
                                     const Segments& s, std::size_t at) {
  if (at >= s.size() || s[at].array) return std::nullopt;
  for (const auto& [name, field] : entries)
    if (name == s[at].name) return match_field(field, s, at + 1);
  return std::nullopt;
}

template <class T>
std::optional<LeafKind<T>> match_field(const Field<T>& f, const Segments& s, std::size_t at) {
  trace_checking(f.log_form(), s, at);
  using K = typename Field<T>::Kind;
  switch (f.kind) {
    case K::Map: return match_map(f.entries, s, at);
    case K::Array:
      if (at >= s.size() || !s[at].array) return std::nullopt;
      return match_field(*f.inner, s, at + 1);
    default:
      if (at != s.size()) return std::nullopt;
      return LeafKind<T>{f.kind, f.callback};
  }
}
}  // namespace detail

// The leaf the segments reach in the form's fields, read as a Map; none when nothing matches.
template <class T>
std::optional<LeafKind<T>> match_name(const Form<T>& form, const Segments& segments) {
  return detail::match_map(form.fields, segments, 0);
}

template <class T>
struct FormFile {
  std::string filename;
  std::optional<MediaType> content_type;
  T result;
};

template <class T>
using PartContent = std::variant<FormFile<T>, Bytes, std::string, std::int64_t, double>;

// The result tree. A map keeps its entries in assembly order; nothing depends on it.
template <class T>
struct FormValue {
  using Map = std::vector<std::pair<std::string, FormValue>>;
  using Array = std::vector<FormValue>;
  std::variant<Map, Array, FormFile<T>, Bytes, std::string, std::int64_t, double> value;

  Map* as_map() { return std::get_if<Map>(&value); }
  Array* as_array() { return std::get_if<Array>(&value); }
  FormFile<T>* as_file() { return std::get_if<FormFile<T>>(&value); }
  // Removes and returns the map entry `key`; none for a missing key or a value that is no map.
  std::optional<FormValue> take(std::string_view key) {
    Map* m = as_map();
    if (!m) return std::nullopt;
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (it->first == key) {
        FormValue v = std::move(it->second);
        m->erase(it);
        return v;
      }
    }
    return std::nullopt;
  }

  // Maps merge entry by entry, lists append; any other pair keeps self and drops other.
  void merge(FormValue other) {
    if (Map* mine = as_map()) {
      if (Map* theirs = other.as_map()) {
        for (auto& [k, v] : *theirs) {
          auto it = std::find_if(mine->begin(), mine->end(), [&](const auto& e) { return e.first == k; });
          if (it != mine->end()) {
            it->second.merge(std::move(v));
          } else {
            mine->emplace_back(std::move(k), std::move(v));
          }
        }
      }
      return;
    }
    if (Array* mine = as_array()) {
      if (Array* theirs = other.as_array()) {
        for (auto& v : *theirs) mine->push_back(std::move(v));
      }
    }
  }
};

template <class T>
FormValue<T> assemble_value(std::vector<std::pair<Segments, PartContent<T>>> parts) {
  FormValue<T> out{typename FormValue<T>::Map{}};
  for (auto& [segments, content] : parts) {
    FormValue<T> v = std::visit([](auto&& c) { return FormValue<T>{std::move(c)}; }, std::move(content));
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      if (it->array) {
        typename FormValue<T>::Array a;
        a.push_back(std::move(v));
        v = FormValue<T>{std::move(a)};
      } else {
        typename FormValue<T>::Map m;
        m.emplace_back(it->name, std::move(v));
        v = FormValue<T>{std::move(m)};
      }
    }
    out.merge(std::move(v));
  }
  return out;
}

}  // namespace vex::multipart
