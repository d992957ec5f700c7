/*
 * Declares the URL table on the App's root scope, in the order in which handle() will try it. Each
 * route here goes through add(), so an unset handler leaves its resource without routes, and
 * Compiled::add() then skips that resource. Nothing is matched or wrapped yet; that waits for
 * finish().
 */
#include "http/routes.h"

#include "http/api_token.h"

namespace vex::http {
namespace {

// Adds the route only when its handler exists.
void add(Resource& r, Method m, const Handler& h) {
  if (h) r.route(m, h);
}

}  // namespace

void configure_routes(App& app, const RouteHandlers& h, std::optional<std::string> api_key,
                      const ExtraInternalRoutes& extra_internal_routes) {
  Scope& root = app.routes();
  add(root.resource("/healthz"), Method::get, h.healthz);

  Scope& image = root.scope("/image");
  // The guard hides this resource from other methods, so GET /image answers 404; without the guard
  // it would be 405.
  add(image.resource("").guard(Method::post), Method::post, h.upload);
  Scope& backgrounded = image.scope("/backgrounded");
  add(backgrounded.resource("").guard(Method::post), Method::post, h.upload_backgrounded);
  add(backgrounded.resource("/claim"), Method::get, h.claim_upload);
  add(image.resource("/download"), Method::get, h.download);
  Resource& del = image.resource("/delete/{delete_token}/{filename}");
  add(del, Method::delete_, h.delete_);
  // GET shares the DELETE handler, so simply fetching this path runs the deletion handler too.
  add(del, Method::get, h.delete_);
  Scope& original = image.scope("/original");
  Resource& by_query = original.resource("");
  add(by_query, Method::get, h.serve_original_by_query);
  add(by_query, Method::head, h.head_original_by_query);
  // The parameter needs at least one character, so "/image/original/" matches neither this
  // resource nor by_query.
  Resource& by_name = original.resource("/{filename}");
  add(by_name, Method::get, h.serve_original);
  add(by_name, Method::head, h.head_original);
  Resource& process = image.resource("/process.{ext}");
  add(process, Method::get, h.serve_processed_image);
  add(process, Method::head, h.head_processed_image);
  add(image.resource("/process_backgrounded.{ext}"), Method::get, h.queue_processed_image);
  Scope& details = image.scope("/details");
  Scope& details_original = details.scope("/original");
  add(details_original.resource(""), Method::get, h.original_details_by_query);
  add(details_original.resource("/{filename}"), Method::get, h.original_details);
  add(details.resource("/process.{ext}"), Method::get, h.processed_image_details);

  Scope& internal = root.scope("/internal");
  // Wrapping before or after the resources are added makes no difference, since the middleware is
  // composed at finish().
  internal.wrap(api_token_check(std::move(api_key)));
  add(internal.resource("/import"), Method::post, h.import_);
  add(internal.resource("/variants"), Method::delete_, h.clean_variants);
  add(internal.resource("/purge"), Method::post, h.purge);
  add(internal.resource("/delete"), Method::post, h.delete_alias);
  add(internal.resource("/aliases"), Method::get, h.aliases);
  add(internal.resource("/identifier"), Method::get, h.fetch_identifier);
  add(internal.resource("/set_not_found"), Method::post, h.set_not_found);
  add(internal.resource("/hashes"), Method::get, h.hash_page);
  // Runs last, so on an equal path the resources above are tried first. The test is needed because
  // calling an empty std::function throws.
  if (extra_internal_routes) extra_internal_routes(internal);
}

}  // namespace vex::http
