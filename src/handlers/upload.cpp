/*
 * Builds the JSON answer for stored uploads and adapts form streams to the ingest's error type.
 */
#include "handlers/upload.h"

#include <nlohmann/json.hpp>

namespace vex::handlers {

Result<http::Response, Error> uploaded_files_response(http::Status status, std::vector<UploadedFile> files) {
  nlohmann::json entries = nlohmann::json::array();
  for (UploadedFile& f : files) {
    auto details = std::move(f.details).into_api_details().to_json();
    if (!details.has_value())
      return Err(Error::from_foreign(DynError::msg("Details could not be written as JSON")));
    // Parsing the dumped details into nlohmann::json, whose objects are sorted maps, puts nested
    // keys in byte order whatever order to_json gave.
    entries.push_back({{"file", f.alias.to_string()},
                       {"delete_token", f.delete_token.to_string()},
                       {"details", nlohmann::json::parse(details.value().dump())}});
  }
  nlohmann::json body = {{"files", std::move(entries)}, {"msg", "ok"}};
  // The replace handler writes U+FFFD for invalid UTF-8, where the default strict one would throw.
  return http::json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ingest::UploadStream upload_stream(multipart::FileStream stream) {
  return stream::map_err(std::move(stream), [](multipart::FormError e) { return multipart::into_upload_error(e); });
}

}  // namespace vex::handlers
