// Reading stored payloads. A unit variant is its bare name or {"Name": null}; a variant with
// fields is {"Name": {fields}} and never a bare name; unknown field members are skipped;
// optional fields may be missing or null.
#include <array>
#include <string_view>

#include "core/json_read.h"
#include "queue/payload.h"

namespace vex::queue {

namespace {

using json_read::Json;
using json_read::JsonError;
using json_read::JsonResult;

// read_cleanup picks its branch by comparing names, so the order here shows only in the list
// handed to unknown_variant. A name added here without its own branch would fall through and be
// read as Variant.
constexpr std::array<std::string_view, 7> kCleanupNames = {
    "Hash", "Identifier", "Alias", "Variant", "AllVariants", "OutdatedVariants", "OutdatedProxies"};
constexpr std::array<std::string_view, 2> kProcessNames = {"Ingest", "Generate"};
// When TargetFormat::from_name does not know a format, process_job ends the job with an empty
// outcome and no log line, so a name added only here would lose its jobs quietly.
constexpr std::array<std::string_view, 7> kTargetFormats = {"apng", "avif", "gif", "jpeg",
                                                            "jxl",  "png",  "webp"};

// The variant name and its fields object (null for a unit variant).
struct Opened {
  std::string name;
  // Points into the value given to open_variant and owns nothing, so that value must outlive this
  // struct. Both deserialize functions hold the parsed value in a local until their reader has
  // returned.
  const Json* fields = nullptr;
};

// Takes the name from a string or a tagged object, checks it against names, then checks the shape
// that name calls for. On success a name outside unit_names has non-null fields holding an object,
// which is why the readers dereference o.fields unchecked. An entry of unit_names must also be in
// names, or it is refused as unknown.
template <std::size_t N>
JsonResult<Opened> open_variant(const Json& v, std::string_view enum_name,
                                const std::array<std::string_view, N>& names,
                                std::initializer_list<std::string_view> unit_names) {
  std::string name;
  const Json* inner = nullptr;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    VEX_TRY_ASSIGN(json_read::Tagged tagged, json_read::open_tagged(v, enum_name));
    name = tagged.key;
    inner = tagged.value;
  } else {
    return Err(json_read::invalid_type(v, std::string("enum ") + std::string(enum_name)));
  }
  bool known = false;
  for (auto n : names) known |= n == name;
  if (!known) return Err(json_read::unknown_variant(name, std::vector<std::string_view>(names.begin(), names.end())));
  bool unit = false;
  for (auto n : unit_names) unit |= n == name;
  if (unit) {
    // {"AllVariants": null} passes, while {"AllVariants": {}} fails here because an empty object
    // is not null.
    if (inner && !inner->is_null()) return Err(json_read::invalid_type(*inner, "unit variant"));
    return Opened{std::move(name), nullptr};
  }
  // A bare "Hash" stops here, since a string leaves inner null; {"Hash": null} does have a value
  // and fails at the next check instead.
  if (!inner) return Err(JsonError("invalid type: unit variant, expected struct variant"));
  if (!inner->is_object()) return Err(json_read::invalid_type(*inner, "struct variant"));
  return Opened{std::move(name), inner};
}

// The index is the position in the name list given to Record::open: with {"alias", "token"}, 0
// reads alias and 1 reads token. Reordering such a list means changing the indexes used with it.
JsonResult<std::string> string_field(const json_read::Record& rec, std::size_t i) {
  VEX_TRY_ASSIGN(const Json* v, rec.require(i));
  return json_read::read_string(*v);
}

JsonResult<std::optional<std::string>> optional_string(const json_read::Record& rec, std::size_t i) {
  const Json* v = rec.get(i);
  // Only a missing or null member counts as absent; any other value goes to read_string, whose
  // error is passed on.
  if (!v || v->is_null()) return std::optional<std::string>();
  VEX_TRY_ASSIGN(std::string s, json_read::read_string(*v));
  return std::optional<std::string>(std::move(s));
}

JsonResult<vex::Hash> hash_field(const json_read::Record& rec, std::size_t i) {
  VEX_TRY_ASSIGN(const Json* v, rec.require(i));
  return PayloadHash::deserialize(*v);
}

JsonResult<Cleanup> read_cleanup(const Json& v) {
  VEX_TRY_ASSIGN(Opened o, open_variant(v, "Cleanup", kCleanupNames,
                                        {"AllVariants", "OutdatedVariants", "OutdatedProxies"}));
  if (o.name == "AllVariants") return Cleanup{Cleanup::AllVariants{}};
  if (o.name == "OutdatedVariants") return Cleanup{Cleanup::OutdatedVariants{}};
  if (o.name == "OutdatedProxies") return Cleanup{Cleanup::OutdatedProxies{}};
  if (o.name == "Hash") {
    VEX_TRY_ASSIGN(auto rec, json_read::Record::open(*o.fields, "Hash", {"hash"}));
    VEX_TRY_ASSIGN(vex::Hash h, hash_field(rec, 0));
    return Cleanup{Cleanup::Hash{std::move(h)}};
  }
  if (o.name == "Identifier") {
    VEX_TRY_ASSIGN(auto rec, json_read::Record::open(*o.fields, "Identifier", {"identifier"}));
    VEX_TRY_ASSIGN(std::string id, string_field(rec, 0));
    return Cleanup{Cleanup::Identifier{std::move(id)}};
  }
  if (o.name == "Alias") {
    VEX_TRY_ASSIGN(auto rec, json_read::Record::open(*o.fields, "Alias", {"alias", "token"}));
    VEX_TRY_ASSIGN(std::string alias, string_field(rec, 0));
    VEX_TRY_ASSIGN(std::string token, string_field(rec, 1));
    return Cleanup{Cleanup::Alias{vex::Alias::from_existing(alias), DeleteToken::from_text(token)}};
  }
  // Only Variant can reach this point: open_variant refused unlisted names and the branches above
  // returned for the other six.
  VEX_TRY_ASSIGN(auto rec, json_read::Record::open(*o.fields, "Variant", {"hash", "variant"}));
  VEX_TRY_ASSIGN(vex::Hash h, hash_field(rec, 0));
  VEX_TRY_ASSIGN(std::optional<std::string> variant, optional_string(rec, 1));
  return Cleanup{Cleanup::Variant{std::move(h), std::move(variant)}};
}

JsonResult<Process> read_process(const Json& v) {
  VEX_TRY_ASSIGN(Opened o, open_variant(v, "Process", kProcessNames, {}));
  if (o.name == "Ingest") {
    VEX_TRY_ASSIGN(auto rec, json_read::Record::open(*o.fields, "Ingest",
                                                     {"identifier", "upload_id", "declared_alias"}));
    VEX_TRY_ASSIGN(std::string identifier, string_field(rec, 0));
    VEX_TRY_ASSIGN(std::string upload_text, string_field(rec, 1));
    // The parse error is of another type, so its message is rewrapped as a JsonError and malformed
    // id text fails like any other bad field.
    auto upload_id = UploadId::parse(upload_text);
    if (!upload_id) return Err(JsonError(upload_id.error().message()));
    VEX_TRY_ASSIGN(std::optional<std::string> declared, optional_string(rec, 2));
    std::optional<vex::Alias> alias;
    if (declared) alias = vex::Alias::from_existing(*declared);
    return Process{Process::Ingest{std::move(identifier), *upload_id, std::move(alias)}};
  }
  VEX_TRY_ASSIGN(auto rec, json_read::Record::open(*o.fields, "Generate",
                                                   {"target_format", "source", "process_path",
                                                    "process_args"}));
  VEX_TRY_ASSIGN(std::string format, string_field(rec, 0));
  bool known = false;
  for (auto f : kTargetFormats) known |= f == format;
  if (!known) {
    return Err(json_read::unknown_variant(
        format, std::vector<std::string_view>(kTargetFormats.begin(), kTargetFormats.end())));
  }
  VEX_TRY_ASSIGN(std::string source, string_field(rec, 1));
  VEX_TRY_ASSIGN(std::string path, string_field(rec, 2));
  VEX_TRY_ASSIGN(const Json* args_v, rec.require(3));
  if (!args_v->is_array()) return Err(json_read::invalid_type(*args_v, "a sequence"));
  std::vector<std::string> args;
  // An empty array gives an empty list, while one element refused by read_string fails the whole
  // payload, not just that argument.
  for (const auto& a : *args_v) {
    VEX_TRY_ASSIGN(std::string s, json_read::read_string(a));
    args.push_back(std::move(s));
  }
  return Process{Process::Generate{std::move(format), vex::Alias::from_existing(source),
                                   std::move(path), std::move(args)}};
}

// The repositories hand payloads back as plain JSON values; the readers work on the
// order-keeping form.
JsonResult<Json> ordered(const nlohmann::json& value) { return json_read::parse(value.dump()); }

}  // namespace

Result<Cleanup, DynError> Cleanup::deserialize(nlohmann::json value) {
  auto v = ordered(value);
  if (!v) return Err(DynError::msg(v.error().message()));
  auto read = read_cleanup(*v);
  if (!read) return Err(DynError::msg(read.error().message()));
  return std::move(read).value();
}

// On an error process_job logs this message and returns an empty outcome, so the worker goes on to
// complete the job instead of leaving it to be handed out again.
Result<Process, DynError> Process::deserialize(nlohmann::json value) {
  auto v = ordered(value);
  if (!v) return Err(DynError::msg(v.error().message()));
  auto read = read_process(*v);
  if (!read) return Err(DynError::msg(read.error().message()));
  return std::move(read).value();
}

}  // namespace vex::queue
