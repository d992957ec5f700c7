/*
 * Keeps the process-wide set of upload ids whose outcomes are being handed over, and builds the
 * JSON answers for accepted and failed uploads.
 */
#include "handlers/backgrounded.h"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace vex::handlers {
namespace {

// With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
// throw.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

struct HandingOver {
  std::mutex mu;
  std::set<UploadId> ids;
};

HandingOver& handing_over() {
  static HandingOver* all = new HandingOver();  // never destroyed: tasks of any worker may outlive main
  return *all;
}

}  // namespace

bool begin_hand_over(const UploadId& id) {
  std::lock_guard lock(handing_over().mu);
  // Test and insertion share one lock, so of two claims racing for an id just one gets true.
  return handing_over().ids.insert(id).second;
}

void end_hand_over(const UploadId& id) {
  std::lock_guard lock(handing_over().mu);
  handing_over().ids.erase(id);
}

bool in_hand_over(const UploadId& id) {
  // The answer can be stale once the lock is released, so a claim that sees false must still win
  // begin_hand_over.
  std::lock_guard lock(handing_over().mu);
  return handing_over().ids.contains(id);
}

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
