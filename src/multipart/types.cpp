/*
 * Gives form failures their display and log text, wraps them in the request's service error, and
 * splits part names into segments. A FormError's kind picks its strings from two parallel tables;
 * its cause, when there is one, shows up in the log form but not in the display text. The segments
 * of one name then serve matching, tracing and the assembly of the result tree.
 */
#include "multipart/types.h"

#include "trace/trace.h"

namespace vex::multipart {

namespace {
// Indexed by the numeric value of FormError::Kind, as is kTexts: both must follow the enum's
// order, and a new kind needs an entry in each.
constexpr std::string_view kNames[] = {
    "Payload", "Multipart", "ParseField", "ParseInt", "ParseFloat", "ContentType",
    "ContentDisposition", "Field", "FieldCount", "FieldSize", "FieldType", "Filename",
    "FileCount", "FileSize", "Panicked"};
constexpr std::string_view kTexts[] = {
    "Error parsing payload", "Error in multipart creation", "Failed to parse field",
    "Failed to parse int", "Failed to parse float", "Bad Content-Type", "Bad Content-Disposition",
    "Failed to parse field name", "Too many fields in request", "Field too large",
    "Found field with unexpected name or type", "Failed to parse filename",
    "Too many files in request", "File too large", "Task panicked"};
}  // namespace

FormError FormError::from_multipart(MultipartError e) {
  Kind k = e.is_payload() ? Kind::Payload : Kind::Multipart;
  return FormError(k, DynError(std::move(e)));
}

std::string FormError::message() const { return std::string(kTexts[static_cast<int>(kind_)]); }

std::string FormError::log_form() const {
  std::string out(kNames[static_cast<int>(kind_)]);
  if (!cause_.empty()) out += "(" + cause_.log_form() + ")";
  return out;
}

Error into_upload_error(const FormError& e) {
  return Error(vex::FormError(e.message(), DynError(e)));
}

Result<Segments, FormError> parse_part_name(std::string_view name) {
  Segments out;
  std::size_t at = 0;
  // For images[] the first piece is "images", giving Map("images"), and the second is "]", giving
  // Array. A "[" at the very end leaves an empty last piece, stored as Map("").
  for (;;) {
    std::size_t open = name.find('[', at);
    std::string_view piece = name.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
    if (piece == "]") {
      // Only a first piece of "]" is refused; the name [] begins with an empty piece and becomes
      // Map("") then Array.
      if (out.empty()) return Err(FormError(FormError::Kind::ContentDisposition));
      out.push_back(NameSegment{true, {}});
    } else {
      while (!piece.empty() && piece.back() == ']') piece.remove_suffix(1);
      out.push_back(NameSegment{false, std::string(piece)});
    }
    if (open == std::string_view::npos) break;
    at = open + 1;
  }
  return out;
}

std::string segments_log_form(const Segments& segments, std::size_t from) {
  std::string out = "[";
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i != from) out += ", ";
    out += segments[i].log_form();
  }
  return out + "]";
}

void trace_checking(const std::string& definition, const Segments& segments, std::size_t from) {
  VEX_EVENT(trace::Level::Trace, kTypesTarget, "Checking {} and {}", definition,
            segments_log_form(segments, from));
}

}  // namespace vex::multipart
