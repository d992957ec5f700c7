// The small identity types passed between the HTTP interface, ingest, the job queue and the
// repositories: aliases, delete tokens, upload and job ids, and upload results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.h"
#include "core/result.h"
#include "core/uuid.h"

namespace vex {

// The id of an alias or a delete token: a UUID, or a free name (kept from older aliases or
// sent by clients). Neither the text form nor the byte form says which of the two it is: the
// byte form is read as a name when it is valid UTF-8 without control characters, else as a
// UUID (its 16 raw bytes). Generated UUIDs are drawn so that their bytes never read as a name.
// A repository that reads ids back from stored bytes marks its UUIDs there (glisk: keys.h).
class UuidOrName {
 public:
  explicit UuidOrName(Uuid uuid) : v_(uuid) {}
  explicit UuidOrName(std::string name) : v_(std::move(name)) {}
  // A UUID when the whole text has one of the four UUID shapes, else a name.
  static UuidOrName from_text(std::string_view text);

  bool is_uuid() const { return v_.index() == 0; }
  const Uuid* uuid() const { return std::get_if<Uuid>(&v_); }
  const std::string* name() const { return std::get_if<std::string>(&v_); }

  std::string to_string() const;  // lowercase hyphenated UUID, or the name
  void append_bytes(std::vector<std::uint8_t>& out) const;  // 16 raw bytes, or the UTF-8 name
  std::string log_form() const;   // Uuid(...) or Name("...")

  friend bool operator==(const UuidOrName&, const UuidOrName&) = default;

 private:
  std::variant<Uuid, std::string> v_;
};

// The public file name of an upload: an id plus the file extension with its leading dot.
class Alias {
 public:
  Alias(UuidOrName id, std::optional<std::string> extension)
      : id_(std::move(id)), extension_(std::move(extension)) {}

  // A new random alias with the given extension (as given, ".png").
  static Alias generate(std::string extension);
  // Splits at the first "."; never fails (the empty text is an empty name).
  static Alias from_existing(std::string_view text);
  static std::optional<Alias> from_slice(std::span<const std::uint8_t> bytes);

  const UuidOrName& id() const { return id_; }
  const std::optional<std::string>& extension() const { return extension_; }

  std::vector<std::uint8_t> to_bytes() const;
  std::string to_string() const;
  std::string log_form() const;

  nlohmann::ordered_json to_json() const { return to_string(); }
  static json_read::JsonResult<Alias> from_json(const nlohmann::ordered_json& v);

  friend bool operator==(const Alias&, const Alias&) = default;

 private:
  UuidOrName id_;
  std::optional<std::string> extension_;
};

// The bearer token that authorises deleting one alias. A secret: its log form is redacted,
// and tokens compare in constant time (operator== uses ct_eq).
class DeleteToken {
 public:
  explicit DeleteToken(UuidOrName id) : id_(std::move(id)) {}

  static DeleteToken generate();  // a random version-4 UUID
  static DeleteToken from_existing(std::string_view text);
  // The token text field of a job payload; same rule as from_existing.
  static DeleteToken from_text(std::string_view text) { return from_existing(text); }
  static std::optional<DeleteToken> from_slice(std::span<const std::uint8_t> bytes);

  const UuidOrName& id() const { return id_; }
  std::vector<std::uint8_t> to_bytes() const;
  std::string to_string() const { return id_.to_string(); }
  std::string log_form() const { return "DeleteToken { id: <redacted> }"; }

  nlohmann::ordered_json to_json() const { return to_string(); }
  static json_read::JsonResult<DeleteToken> from_json(const nlohmann::ordered_json& v);

  // Equal byte forms, compared without branching on their content; only lengths leak.
  static bool ct_eq(const DeleteToken& a, const DeleteToken& b);
  friend bool operator==(const DeleteToken& a, const DeleteToken& b) { return ct_eq(a, b); }

 private:
  UuidOrName id_;
};

// The UUID naming one backgrounded upload.
struct UploadId {
  Uuid id;
  static UploadId generate() { return UploadId{Uuid::new_v4()}; }
  static Result<UploadId, UuidError> parse(std::string_view text);
  std::string to_string() const { return id.to_string(); }
  std::string log_form() const { return "UploadId { id: " + id.to_string() + " }"; }
  friend auto operator<=>(const UploadId&, const UploadId&) = default;
};

// The UUID naming one queued job.
struct JobId {
  Uuid id;
  static JobId generate() { return JobId{Uuid::new_v4()}; }
  std::string to_string() const { return id.to_string(); }
  std::string log_form() const { return "JobId(" + id.to_string() + ")"; }
  friend auto operator<=>(const JobId&, const JobId&) = default;
};

// An owned copy of a service error code, kept inside a failed upload result.
struct OwnedErrorCode {
  std::string code;
  std::string log_form() const;
  friend bool operator==(const OwnedErrorCode&, const OwnedErrorCode&) = default;
};

struct InnerUploadResult;

// The outcome of a backgrounded upload.
struct UploadResult {
  struct Success {
    Alias alias;
    DeleteToken token;
    friend bool operator==(const Success&, const Success&) = default;
  };
  struct Failure {
    std::string message;
    OwnedErrorCode code;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  using Variant = std::variant<Success, Failure>;

  UploadResult(Success s) : value(std::move(s)) {}
  UploadResult(Failure f) : value(std::move(f)) {}

  InnerUploadResult to_inner() const;
  static UploadResult from_inner(const InnerUploadResult& inner);
  std::string log_form() const;  // the token redacted
  friend bool operator==(const UploadResult&, const UploadResult&) = default;

  Variant value;
};

// The stored JSON form of an UploadResult: {"Success":{"alias":..,"token":..}} or
// {"Failure":{"message":..,"code":..}}. The alias and the token travel as their texts.
struct InnerUploadResult {
  struct Success {
    std::string alias;
    std::string token;
    friend bool operator==(const Success&, const Success&) = default;
  };
  struct Failure {
    std::string message;
    std::string code;
    friend bool operator==(const Failure&, const Failure&) = default;
  };
  using Variant = std::variant<Success, Failure>;

  InnerUploadResult(Success s) : value(std::move(s)) {}
  InnerUploadResult(Failure f) : value(std::move(f)) {}

  nlohmann::ordered_json to_json() const;
  static json_read::JsonResult<InnerUploadResult> from_json(const nlohmann::ordered_json& v);
  static json_read::JsonResult<InnerUploadResult> from_json_text(std::string_view text);
  std::string log_form() const;  // the token redacted
  friend bool operator==(const InnerUploadResult&, const InnerUploadResult&) = default;

  Variant value;
};

}  // namespace vex
