/*
 * Turns job payloads into the JSON stored in the queues. `Cleanup` picks its form at compile time
 * for each alternative, `Process` by testing which one it holds, and those with fields pass
 * through `tagged` to get their name as the outer key.
 */
#include "queue/payload.h"

#include <type_traits>

#include "core/utf8.h"

namespace vex::queue {

namespace {

using nlohmann::json;

// Parentheses matter: with braces nlohmann may wrap the value in an array of one element.
json hash_json(const Hash& hash) { return json(PayloadHash::serialize(hash)); }

// For example, `tagged("Identifier", {"identifier": "a"})` gives `{"Identifier": {"identifier":
// "a"}}`.
json tagged(const char* name, json fields) {
  json out = json::object();
  out[name] = std::move(fields);
  return out;
}

}  // namespace

Result<json, DynError> Cleanup::serialize() const {
  return std::visit(
      [](const auto& v) -> Result<json, DynError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Cleanup::Hash>) {
          return tagged("Hash", json{{"hash", hash_json(v.hash)}});
        } else if constexpr (std::is_same_v<V, Cleanup::Identifier>) {
          return tagged("Identifier", json{{"identifier", v.identifier}});
        } else if constexpr (std::is_same_v<V, Cleanup::Alias>) {
          return tagged("Alias", json{{"alias", v.alias.to_string()}, {"token", v.token.to_string()}});
        } else if constexpr (std::is_same_v<V, Cleanup::Variant>) {
          json fields{{"hash", hash_json(v.hash)}};
          // A missing key, not a null, stands for every variant of the hash.
          if (v.variant) fields["variant"] = *v.variant;
          return tagged("Variant", std::move(fields));
        } else if constexpr (std::is_same_v<V, Cleanup::AllVariants>) {
          return json("AllVariants");
        } else if constexpr (std::is_same_v<V, Cleanup::OutdatedVariants>) {
          return json("OutdatedVariants");
        } else {
          // Reached by elimination, so an alternative added to `Cleanup` needs its own branch
          // above or it would be written under this name.
          return json("OutdatedProxies");
        }
      },
      value);
}

Result<json, DynError> Process::serialize() const {
  if (const auto* ingest = std::get_if<Ingest>(&value)) {
    json fields{{"identifier", ingest->identifier}, {"upload_id", ingest->upload_id.to_string()}};
    fields["declared_alias"] =
        ingest->declared_alias ? json(ingest->declared_alias->to_string()) : json(nullptr);
    return tagged("Ingest", std::move(fields));
  }
  // Cannot be an `Ingest` here, as that case has returned.
  const auto& g = std::get<Generate>(value);
  // Tested up front because nlohmann accepts such a string into a value and by default throws only
  // when the value is written out as text.
  if (!utf8::is_valid(g.process_path)) {
    return Err(DynError::msg("path contains invalid UTF-8 characters"));
  }
  return tagged("Generate", json{{"process_args", g.process_args},
                                 {"process_path", g.process_path},
                                 {"source", g.source.to_string()},
                                 {"target_format", g.target_format}});
}

}  // namespace vex::queue
