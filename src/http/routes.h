// The HTTP interface of the service: every route, its method, scope and guard.
//
// The handlers belong to their own areas and plug in through RouteHandlers; a route whose
// handler is not set is left out of the table (its path answers 404), never answered by a
// placeholder. The application data the handlers take (repository, store, client,
// configuration) is registered on the App by the caller before or after this call.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "http/router.h"

namespace vex::http {

struct RouteHandlers {
  Handler healthz;
  // /image
  Handler upload;
  Handler upload_backgrounded;
  Handler claim_upload;
  Handler download;
  Handler delete_;  // DELETE and GET /image/delete/{delete_token}/{filename}
  Handler serve_original_by_query;
  Handler head_original_by_query;
  Handler serve_original;
  Handler head_original;
  Handler serve_processed_image;
  Handler head_processed_image;
  Handler queue_processed_image;
  Handler original_details_by_query;
  Handler original_details;
  Handler processed_image_details;
  // /internal
  Handler import_;
  Handler clean_variants;
  Handler purge;
  Handler delete_alias;
  Handler aliases;
  Handler fetch_identifier;
  Handler set_not_found;
  Handler hash_page;
};

// Adds routes to the /internal scope after every other internal route (the export route of
// the embedded repository); may add nothing.
using ExtraInternalRoutes = std::function<void(Scope& internal)>;

// Lays out the table on the application. The /internal scope is wrapped in the API token
// check with the configured key (absent when none is configured).
void configure_routes(App& app, const RouteHandlers& handlers, std::optional<std::string> api_key,
                      const ExtraInternalRoutes& extra_internal_routes = {});

}  // namespace vex::http
