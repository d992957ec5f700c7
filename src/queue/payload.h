// The job payloads of the two queues: Cleanup on "cleanup", Process on "process".
//
// JSON form: a variant without fields is the bare string of its name ("AllVariants"); a
// variant with fields is an object with one member, keyed by the variant name, whose value
// holds one member per field. Hashes are written in their payload form ({"format", "hash",
// "size"}), aliases, tokens and upload ids as their text forms; an absent `variant` is left
// out, an absent `declared_alias` is null. Objects keep their keys in byte order.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/alias.h"
#include "core/errors/dyn_error.h"
#include "core/hash.h"
#include "core/result.h"

namespace vex::queue {

struct Cleanup {
  struct Hash {
    vex::Hash hash;
  };
  struct Identifier {
    std::string identifier;
  };
  struct Alias {
    vex::Alias alias;
    DeleteToken token;
  };
  struct Variant {
    vex::Hash hash;
    std::optional<std::string> variant;
  };
  struct AllVariants {};
  struct OutdatedVariants {};
  struct OutdatedProxies {};

  std::variant<Hash, Identifier, Alias, Variant, AllVariants, OutdatedVariants, OutdatedProxies>
      value;

  // Never fails for a cleanup payload; the error is kept for the callers' uniform handling.
  Result<nlohmann::json, DynError> serialize() const;
  // Reads a stored payload; the error carries the reader's message.
  static Result<Cleanup, DynError> deserialize(nlohmann::json value);
};

struct Process {
  struct Ingest {
    std::string identifier;
    UploadId upload_id;
    std::optional<vex::Alias> declared_alias;
  };
  struct Generate {
    std::string target_format;  // "apng", "avif", "gif", "jpeg", "jxl", "png", "webp"
    vex::Alias source;
    std::string process_path;
    std::vector<std::string> process_args;
  };

  std::variant<Ingest, Generate> value;

  // Fails only for a process path that is not UTF-8.
  Result<nlohmann::json, DynError> serialize() const;
  static Result<Process, DynError> deserialize(nlohmann::json value);
};

}  // namespace vex::queue
