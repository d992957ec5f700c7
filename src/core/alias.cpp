/*
 * Converts ids and upload results between text, raw bytes, JSON and log forms. Bytes carry no mark
 * of their kind, so fresh_uuid and both from_slice methods rest on the same test, reads_as_name: a
 * change to it changes how stored ids are read back. Text goes through UuidOrName::from_text,
 * which decides the kind again on each read. An UploadResult is stored by way of
 * InnerUploadResult, which holds plain strings and does the JSON work.
 */
#include "core/alias.h"

#include <fmt/format.h>

#include "core/utf8.h"

namespace vex {

namespace {

std::string_view as_text(std::span<const std::uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// b must hold at least 16 bytes, which both callers check first; bytes after the 16th are ignored.
Uuid uuid_from_prefix(std::span<const std::uint8_t> b) { return Uuid::from_span(b.first<16>()); }

// Whether valid UTF-8 holds a control character (C0, DEL or C1).
bool has_control(std::span<const std::uint8_t> b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] < 0x20 || b[i] == 0x7f) return true;
    // Valid UTF-8, so 0xC2 leads a two-byte form: U+0080 to U+009F are C1 controls.
    if (b[i] == 0xc2 && i + 1 < b.size() && b[i + 1] < 0xa0) return true;
  }
  return false;
}

// Whether stored bytes read back as a name. The byte form does not say which of the two it
// holds: UUID bytes are 16 raw bytes and then the extension, which is text. A UUID's raw bytes
// are valid UTF-8 about once in 10,000, and then almost always hold a control character, which
// no name of a file has; so valid UTF-8 is a name unless its first 16 bytes end on a character
// boundary and hold a control character.
bool reads_as_name(std::span<const std::uint8_t> b) {
  if (!utf8::is_valid(b)) return false;
  // Fewer than 16 bytes cannot hold a UUID. If the bytes from the 17th on are not valid by
  // themselves, a character straddles the boundary, so the text is one piece and not a UUID with
  // an extension.
  if (b.size() < 16 || !utf8::is_valid(b.subspan(16))) return true;
  return !has_control(b.first(16));
}

// A random version-4 UUID whose raw bytes never read back as a name, so an id the service
// makes always reads back as the UUID it is.
Uuid fresh_uuid() {
  for (;;) {
    Uuid u = Uuid::new_v4();
    if (!reads_as_name(u.bytes())) return u;
  }
}

}  // namespace

// --- UuidOrName ---

UuidOrName UuidOrName::from_text(std::string_view text) {
  // The spelling of a UUID is not kept: one written in capitals comes back from to_string in
  // lowercase.
  if (auto u = Uuid::try_parse(text)) return UuidOrName(*u);
  return UuidOrName(std::string(text));
}

std::string UuidOrName::to_string() const {
  if (auto* u = uuid()) return u->to_string();
  return *name();
}

// Writes no length or kind marker, so the caller can append an extension directly but has to know
// where the id ends.
void UuidOrName::append_bytes(std::vector<std::uint8_t>& out) const {
  if (auto* u = uuid()) {
    out.insert(out.end(), u->bytes().begin(), u->bytes().end());
  } else {
    out.insert(out.end(), name()->begin(), name()->end());
  }
}

std::string UuidOrName::log_form() const {
  if (auto* u = uuid()) return fmt::format("Uuid({})", u->to_string());
  return fmt::format("Name({:?})", *name());
}

// --- Alias ---

Alias Alias::generate(std::string extension) { return Alias(UuidOrName(fresh_uuid()), std::move(extension)); }

// The extension keeps its dot and any later ones, so joining the parts restores a name's text:
// "photo.tar.gz" gives "photo" and ".tar.gz", and ".png" gives an empty name and ".png". Without a
// dot the extension is absent, not empty.
Alias Alias::from_existing(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return Alias(UuidOrName::from_text(text), std::nullopt);
  return Alias(UuidOrName::from_text(text.substr(0, dot)), std::string(text.substr(dot)));
}

std::optional<Alias> Alias::from_slice(std::span<const std::uint8_t> bytes) {
  if (reads_as_name(bytes)) return from_existing(as_text(bytes));
  // Bytes that are not a name must start with a whole UUID, so a shorter run is refused.
  if (bytes.size() < 16) return std::nullopt;
  std::optional<std::string> ext;
  // Exactly 16 bytes leave the extension absent, matching what to_bytes writes for an alias
  // without one.
  if (bytes.size() > 16) ext = utf8::decode_lossy(bytes.subspan(16));
  return Alias(UuidOrName(uuid_from_prefix(bytes)), std::move(ext));
}

// Needs no separator, since an extension split off by from_existing starts with its dot. A UUID
// with ".png" takes 16 + 4 = 20 bytes.
std::vector<std::uint8_t> Alias::to_bytes() const {
  std::vector<std::uint8_t> out;
  id_.append_bytes(out);
  if (extension_) out.insert(out.end(), extension_->begin(), extension_->end());
  return out;
}

std::string Alias::to_string() const { return id_.to_string() + extension_.value_or(""); }

std::string Alias::log_form() const {
  return fmt::format("Alias {{ id: {}, extension: {} }}", id_.log_form(),
                     extension_ ? fmt::format("Some({:?})", *extension_) : std::string("None"));
}

json_read::JsonResult<Alias> Alias::from_json(const nlohmann::ordered_json& v) {
  VEX_TRY_ASSIGN(std::string text, json_read::read_string(v));
  return from_existing(text);
}

// --- DeleteToken ---

DeleteToken DeleteToken::generate() { return DeleteToken(UuidOrName(fresh_uuid())); }

// A token has no extension, so the text is not split at a dot: "a.b" is one name.
DeleteToken DeleteToken::from_existing(std::string_view text) { return DeleteToken(UuidOrName::from_text(text)); }

// Only a run of exactly 16 bytes can be a raw UUID here, as nothing may follow it. The order of
// the tests matters: 20 bytes of valid UTF-8 with a tab among the first 16 fail the name test and
// the length test, and are then still taken as text. Other lengths that are not valid UTF-8 give
// none.
std::optional<DeleteToken> DeleteToken::from_slice(std::span<const std::uint8_t> bytes) {
  if (reads_as_name(bytes)) return from_existing(as_text(bytes));
  if (bytes.size() == 16) return DeleteToken(UuidOrName(uuid_from_prefix(bytes)));
  if (utf8::is_valid(bytes)) return from_existing(as_text(bytes));
  return std::nullopt;
}

std::vector<std::uint8_t> DeleteToken::to_bytes() const {
  std::vector<std::uint8_t> out;
  id_.append_bytes(out);
  return out;
}

json_read::JsonResult<DeleteToken> DeleteToken::from_json(const nlohmann::ordered_json& v) {
  VEX_TRY_ASSIGN(std::string text, json_read::read_string(v));
  return from_existing(text);
}

// Works on the byte forms, so a UUID and a name made of the same bytes compare equal.
bool DeleteToken::ct_eq(const DeleteToken& a, const DeleteToken& b) {
  std::vector<std::uint8_t> x = a.to_bytes(), y = b.to_bytes();
  if (x.size() != y.size()) return false;
  // Collects differing bits and never loses one: 0x41 against 0x43 leaves 0x02 set to the end.
  // Being volatile, it must really be read and written on each pass, which keeps the loop from
  // being cut short at the first difference.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < x.size(); ++i) diff = static_cast<std::uint8_t>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

// --- Ids ---

Result<UploadId, UuidError> UploadId::parse(std::string_view text) {
  // Unlike UuidOrName::from_text, text that is not a UUID is an error here and not a name.
  VEX_TRY_ASSIGN(Uuid u, Uuid::parse(text));
  return UploadId{u};
}

std::string OwnedErrorCode::log_form() const { return fmt::format("OwnedErrorCode {{ code: {:?} }}", code); }

// --- Upload results ---

InnerUploadResult UploadResult::to_inner() const {
  if (auto* s = std::get_if<Success>(&value)) {
    // The token is written out in full, because from_inner has to rebuild it from this text; the
    // result must not be logged as it stands.
    return InnerUploadResult::Success{s->alias.to_string(), s->token.to_string()};
  }
  // The variant has two alternatives, so once Success is ruled out this get finds a Failure.
  const auto& f = std::get<Failure>(value);
  return InnerUploadResult::Failure{f.message, f.code.code};
}

UploadResult UploadResult::from_inner(const InnerUploadResult& inner) {
  if (auto* s = std::get_if<InnerUploadResult::Success>(&inner.value)) {
    // Neither call can fail: text that is not a UUID becomes a name.
    return Success{Alias::from_existing(s->alias), DeleteToken::from_existing(s->token)};
  }
  const auto& f = std::get<InnerUploadResult::Failure>(inner.value);
  return Failure{f.message, OwnedErrorCode{f.code}};
}

std::string UploadResult::log_form() const {
  if (auto* s = std::get_if<Success>(&value)) {
    return fmt::format("Success {{ alias: {}, token: {} }}", s->alias.log_form(), s->token.log_form());
  }
  const auto& f = std::get<Failure>(value);
  return fmt::format("Failure {{ message: {:?}, code: {} }}", f.message, f.code.log_form());
}

// Builds an object with one key that names the outcome. ordered_json keeps insertion order, so the
// order of these assignments is the order of the fields in the stored text.
nlohmann::ordered_json InnerUploadResult::to_json() const {
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (auto* s = std::get_if<Success>(&value)) {
    inner["alias"] = s->alias;
    inner["token"] = s->token;
    out["Success"] = std::move(inner);
  } else {
    const auto& f = std::get<Failure>(value);
    inner["message"] = f.message;
    inner["code"] = f.code;
    out["Failure"] = std::move(inner);
  }
  return out;
}

json_read::JsonResult<InnerUploadResult> InnerUploadResult::from_json(const nlohmann::ordered_json& v) {
  using namespace json_read;
  VEX_TRY_ASSIGN(Tagged tagged, open_tagged(v, "InnerUploadResult"));
  if (tagged.key == "Success") {
    VEX_TRY_ASSIGN(Record rec, Record::open(*tagged.value, "Success", {"alias", "token"}));
    // The indices follow the field list given to Record::open, so reordering that list means
    // changing them too. Both fields are required before either is read, so a missing token is
    // reported ahead of an alias of the wrong type.
    VEX_TRY_ASSIGN(const Json* alias_v, rec.require(0));
    VEX_TRY_ASSIGN(const Json* token_v, rec.require(1));
    VEX_TRY_ASSIGN(std::string alias, read_string(*alias_v));
    VEX_TRY_ASSIGN(std::string token, read_string(*token_v));
    return InnerUploadResult(Success{std::move(alias), std::move(token)});
  }
  if (tagged.key == "Failure") {
    VEX_TRY_ASSIGN(Record rec, Record::open(*tagged.value, "Failure", {"message", "code"}));
    VEX_TRY_ASSIGN(const Json* message_v, rec.require(0));
    VEX_TRY_ASSIGN(const Json* code_v, rec.require(1));
    VEX_TRY_ASSIGN(std::string message, read_string(*message_v));
    VEX_TRY_ASSIGN(std::string code, read_string(*code_v));
    return InnerUploadResult(Failure{std::move(message), std::move(code)});
  }
  return Err(unknown_variant(tagged.key, {"Success", "Failure"}));
}

json_read::JsonResult<InnerUploadResult> InnerUploadResult::from_json_text(std::string_view text) {
  VEX_TRY_ASSIGN(auto v, json_read::parse(text));
  // v may go out of scope afterwards, as the result holds its own strings.
  return from_json(v);
}

std::string InnerUploadResult::log_form() const {
  if (auto* s = std::get_if<Success>(&value)) {
    return fmt::format("Success {{ alias: {:?}, token: \"<redacted>\" }}", s->alias);
  }
  const auto& f = std::get<Failure>(value);
  return fmt::format("Failure {{ message: {:?}, code: {:?} }}", f.message, f.code);
}

}  // namespace vex
