#include "startup/open_repo.h"

#include <fmt/format.h>

#include "http/json_response.h"
#include "repo/glisk/glisk_repo.h"
#include "repo/postgres/postgres_repo.h"

namespace vex::startup {

namespace {
boost::asio::awaitable<Response> export_db(std::shared_ptr<const repo::glisk::GliskRepo> repo) {
  auto exported = co_await repo->export_db();
  if (!exported) co_return error_response(Error(std::move(exported.error())));
  co_return json_response(Status::created, R"({"msg":"ok"})");
}
}  // namespace

ExtraInternalRoutes export_route(std::shared_ptr<const repo::glisk::GliskRepo> repo) {
  return [repo](Scope& internal) {
    internal.resource("/export").post([repo](Request&) { return export_db(repo); });
  };
}

RunFuture<OpenedRepo> open_repository(const config::Repo& section) {
  if (const auto* pg = std::get_if<config::Postgres>(&section)) {
    // The URL goes to the client only: it may hold a password.
    auto connected = co_await repo::postgres::PostgresRepo::connect(pg->url.str());
    if (!connected) co_return Err(DynError(std::move(connected).error()));
    co_return OpenedRepo{std::make_shared<const repo::postgres::PostgresRepo>(std::move(*connected)), {}};
  }
  const auto* glisk = std::get_if<config::Glisk>(&section);
  if (!glisk) {
    co_return Err(DynError::msg(fmt::format("Not available in this build: the {} repository", config::type_tag(section))));
  }
  auto built = repo::glisk::GliskRepo::build(glisk->path, glisk->cache_capacity, glisk->export_path);
  if (!built) co_return Err(std::move(built.error()));
  std::shared_ptr<const repo::glisk::GliskRepo> repo = std::move(*built);
  co_return OpenedRepo{repo, export_route(repo)};
}

}  // namespace vex::startup
