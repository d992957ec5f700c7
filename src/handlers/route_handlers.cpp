#include "handlers/route_handlers.h"

#include "handlers/backgrounded.h"
#include "handlers/details.h"
#include "handlers/download.h"
#include "handlers/manage.h"
#include "handlers/process.h"
#include "handlers/serve_original.h"
#include "handlers/upload.h"

namespace vex::handlers {

template <class S>
http::RouteHandlers route_handlers() {
  http::RouteHandlers h;
  h.upload = upload<S>;
  h.import_ = import_<S>;
  h.upload_backgrounded = upload_backgrounded<S>;
  h.claim_upload = claim_upload<S>;
  h.download = download<S>;
  h.delete_ = delete_;
  h.delete_alias = delete_alias;
  h.purge = purge;
  h.aliases = aliases;
  h.fetch_identifier = fetch_identifier;
  h.set_not_found = set_not_found;
  h.clean_variants = clean_variants;
  h.hash_page = hash_page;
  h.serve_original = serve_original<S>;
  h.head_original = serve_original_head<S>;
  h.serve_original_by_query = serve_original_query<S>;
  h.head_original_by_query = serve_original_query_head<S>;
  h.original_details = original_details<S>;
  h.original_details_by_query = original_details_query<S>;
  h.serve_processed_image = serve_processed_image<S>;
  h.head_processed_image = serve_processed_image_head<S>;
  h.processed_image_details = processed_image_details<S>;
  h.queue_processed_image = process_backgrounded<S>;
  return h;
}

template http::RouteHandlers route_handlers<store::FileStore>();
template http::RouteHandlers route_handlers<store::ObjectStore>();

}  // namespace vex::handlers
