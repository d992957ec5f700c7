/*
 * Turns a processing request into the variant it asks for and builds the response for a freshly
 * made one. The operations become a process chain and a key, and the look-up follows alias, hash
 * and key to a stored identifier, stopping at the first link that is absent. Whatever was found so
 * far is returned, so the caller can tell which link was absent. A generated buffer is answered
 * whole or as a single byte range, with caching headers based on the details' time.
 */
#include "handlers/process.h"

namespace vex::handlers {

// The key comes from the chain's thumbnail_path, so it must be computed before the chain is moved
// into the result. Operations the chain builder rejects come back as its error.
Result<ProcessVariant, Error> process_variant(const config::ConfigFile& config, http::QueryPairs operations,
                                              std::string_view ext) {
  Result<processor::ProcessChain, Error> chain = processor::build_process_chain(config, std::move(operations), ext);
  if (!chain.has_value()) return Err(std::move(chain).error());
  std::string key = processor::variant_key(chain.value().thumbnail_path);
  return ProcessVariant{std::move(chain).value(), std::move(key)};
}

std::string debug(const http::QueryPairs& operations) { return fmt::format("{}", operations); }

http::Response no_images_for_proxy() {
  return http::json_response(http::Status::not_found, R"({"msg":"No images associated with provided proxy url"})");
}

http::Response no_images_for_alias() {
  return http::json_response(http::Status::not_found, R"({"msg":"No images associated with provided alias"})");
}

// Absence is not an error here. No alias means an unknown proxy URL, no hash means an alias
// without an upload, and no identifier means the variant is not stored yet; Err is kept for
// rejected operations and repository failures. The config is held by reference across the awaits,
// so it must outlive the coroutine.
boost::asio::awaitable<Result<VariantLookup, Error>> look_up_variant(repo::ArcRepo repo, const config::ConfigFile& config,
                                                                     http::ProcessQuery query, std::string ext,
                                                                     bool record_access) {
  VariantLookup found;
  if (auto* src = std::get_if<http::ProcessSource::Source>(&query.source.value)) {
    found.alias.emplace(std::move(src->src));
  } else if (auto* a = std::get_if<http::ProcessSource::Alias>(&query.source.value)) {
    found.alias.emplace(std::move(a->alias));
  } else {
    repo::RepoResult<std::optional<Alias>> related =
        co_await related_proxy(repo, std::get<http::ProcessSource::Proxy>(query.source.value).proxy);
    if (!related.has_value()) co_return Err(Error(std::move(related).error()));
    found.alias = std::move(related).value();
    // Returns before the operations are examined, so an unknown proxy URL gives an empty result
    // even when its operations are invalid.
    if (!found.alias) co_return found;
  }
  Result<ProcessVariant, Error> variant = process_variant(config, std::move(query.operations), ext);
  if (!variant.has_value()) co_return Err(std::move(variant).error());
  found.variant.emplace(std::move(variant).value());
  // A reference into found, used across the awaits below: found.variant must not be reset or
  // replaced before the last use of key.
  const std::string& key = found.variant->key;

  repo::RepoResult<std::optional<Hash>> hash = co_await repo->hash(*found.alias);
  if (!hash.has_value()) co_return Err(Error(std::move(hash).error()));
  found.hash = std::move(hash).value();
  if (!found.hash) co_return found;
  // Recording the access is a repository write, hence the read-only test. It happens before the
  // identifier is known, so a variant that is still to be made is recorded too, and a failed write
  // fails the look-up.
  if (record_access && !config.server.read_only) {
    repo::RepoResult<void> accessed = co_await repo->accessed_variant(*found.hash, key);
    if (!accessed.has_value()) co_return Err(Error(std::move(accessed).error()));
  }
  repo::RepoResult<std::optional<repo::Identifier>> identifier = co_await repo->variant_identifier(*found.hash, key);
  if (!identifier.has_value()) co_return Err(Error(std::move(identifier).error()));
  found.identifier = std::move(identifier).value();
  co_return found;
}

HandlerResult generated_response(std::optional<range::HttpRange> range, concurrent_processor::ProcessResult made,
                                 bool not_found) {
  // Taken now because the buffer is moved away below, while the length is still needed for the
  // headers.
  const std::uint64_t length = made.bytes.size();
  range = range::applicable(std::move(range), made.details.system_time());
  http::Response builder(not_found ? http::Status::not_found : http::Status::ok);
  http::ResponseBodyPtr body;
  if (range) {
    std::optional<range::RangeItem> byte_range = range::single_bytes_range(*range);
    // Only one range in bytes can be served; several ranges or another unit end in a Range error.
    if (!byte_range) return Err(Error(kind::Range{}));
    std::optional<std::string> content_range = range::to_content_range(*byte_range, length);
    if (!content_range) {
      // Nothing of the buffer is sent.
      http::Response unsatisfied(http::Status::range_not_satisfiable);
      unsatisfied.head.set(http::beast_http::field::content_range, range::unsatisfied_content_range(length));
      return prepare_cached_response(std::move(unsatisfied), made.details.media_type(), kFileMaxAge,
                                     made.details.system_time());
    }
    builder = http::Response(http::Status::partial_content);
    builder.head.set(http::beast_http::field::content_range, *content_range);
    // Both ends are inclusive, hence the added 1: bytes 0 to 99 of a 1000-byte buffer give 99 + 1
    // - 0 = 100. The bounds are read without a test, relying on the content range having been
    // formed from the same range and length.
    auto bounds = range::satisfiable_range(*byte_range, length);
    Result<http::ResponseBodyPtr, Error> part = range::chop_bytes(*byte_range, std::move(made.bytes), length);
    if (!part.has_value()) return Err(std::move(part).error());
    body = std::move(part).value();
    builder.head.set(http::beast_http::field::content_length, std::to_string(bounds->second + 1 - bounds->first));
  } else {
    builder.head.set(http::beast_http::field::content_length, std::to_string(length));
    // An empty buffer gets no body at all, only a content length of 0, and leaves through the
    // bodiless answer below.
    if (length > 0) {
      // The whole buffer as one chunk, shared rather than copied.
      Result<http::ResponseBodyPtr, Error> whole =
          range::chop_bytes(range::RangeItem::open(0), std::move(made.bytes), length);
      if (!whole.has_value()) return Err(std::move(whole).error());
      body = std::move(whole).value();
    }
  }
  if (!body)
    return prepare_cached_response(std::move(builder), made.details.media_type(), kFileMaxAge,
                                   made.details.system_time());
  return cached_stream_response(std::move(builder), std::move(body), made.details.media_type(), kFileMaxAge,
                                made.details.system_time());
}

}  // namespace vex::handlers
