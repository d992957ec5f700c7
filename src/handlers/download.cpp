#include "handlers/download.h"

#include <limits>

#include "config/url.h"
#include "stream/stream.h"

namespace vex::handlers {

std::uint64_t download_budget(const config::ConfigFile& config) {
  const std::uint64_t mib = config.media.max_file_size;
  if (mib > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
  return mib << 20;
}

boost::asio::awaitable<Result<ingest::UploadStream, Error>> download_stream(const http_client::Client& client,
                                                                            std::string url,
                                                                            const config::ConfigFile& config) {
  if (config.server.read_only) co_return Err(Error(kind::ReadOnly{}));
  Result<http_client::Response, http_client::ClientError> sent =
      co_await client.get(std::move(url)).public_addresses_only().timeout(client.options().transfer_timeout).send();
  if (!sent.has_value()) {
    http_client::ClientError e = std::move(sent).error();
    if (e.kind() == http_client::ClientError::Kind::NonPublicAddress)
      co_return Err(Error(kind::NonPublicAddress{DynError(std::move(e))}));
    co_return Err(Error(kind::RequestMiddleware{DynError(std::move(e))}));
  }
  http_client::Response response = std::move(sent).value();
  if (response.status() < 200 || response.status() > 299) co_return Err(Error(kind::Download{response.status()}));
  auto body = stream::map_err(response.body(), [](http_client::ClientError e) {
    return Error(kind::Request{DynError(std::move(e))});
  });
  co_return stream::limit(download_budget(config), std::move(body));
}

Result<http_client::Client, Error> request_client(const http::Request& req) {
  const auto* client = req.data<http_client::Client>();
  if (client == nullptr) return Err(Error::from_foreign(DynError::msg("No client in request")));
  return *client;
}

std::string debug(const http::UrlQuery& query) {
  http::UrlQuery shown = query;
  if (auto parsed = config::Url::parse(query.url); parsed.has_value()) shown.url = parsed.value().without_password();
  return shown.debug();
}

}  // namespace vex::handlers
