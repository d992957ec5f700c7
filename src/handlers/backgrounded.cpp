#include "handlers/backgrounded.h"

#include <nlohmann/json.hpp>

namespace vex::handlers {
namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

http::Response uploads_response(const std::vector<UploadId>& ids) {
  nlohmann::json uploads = nlohmann::json::array();
  for (const UploadId& id : ids) uploads.push_back({{"upload_id", id.to_string()}});
  return http::json_response(http::Status::accepted, dump({{"msg", "ok"}, {"uploads", std::move(uploads)}}));
}

http::Response failure_response(const UploadResult::Failure& failure) {
  return http::json_response(http::Status::unprocessable_entity,
                             dump({{"code", failure.code.code}, {"msg", failure.message}}));
}

}  // namespace vex::handlers
