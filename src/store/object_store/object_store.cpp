/*
 * Stores, reads, measures and removes objects in an S3 bucket by presigned HTTP requests. A store
 * comes about in two steps: build resumes the key generator and checks the bucket, then
 * attach_client adds the HTTP client. Operations build an action, sign it into a request, send it
 * under a time limit with metrics, and turn a failed send or a status outside 2xx into a
 * StoreError. A streamed save reads one chunk first: a short one goes out as a single put, a full
 * one starts a multipart upload whose parts run as separate tasks. New keys join a persisted
 * generator position with a random UUID.
 */
#include "store/object_store/object_store.h"

#include <openssl/evp.h>

#include <charconv>

#include "core/base64.h"
#include "core/uuid.h"
#include "future/future.h"
#include "store/last_path.h"
#include "stream/stream.h"
#include "sync/sync.h"

namespace vex::store {

namespace asio = boost::asio;
using asio::awaitable;
using http_client::ClientError;
using http_client::RequestBuilder;
using http_client::Response;

namespace {

std::string option_text(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Redirects are not followed, so a 3xx answer falls outside this range and is reported as a status
// error.
bool success(unsigned status) { return status >= 200 && status <= 299; }

// For a send that brought no response, a time-out included. A response with an unwanted status
// goes through status_error instead.
StoreError middleware_error(ClientError e) {
  return StoreError::from_object_error(ObjectError(ObjectError::RequestMiddleware{DynError(std::move(e))}));
}

// For a bucket or an action that could not be built, so no request for it has been sent.
StoreError s3_error(s3::S3Error e) {
  return StoreError::from_object_error(ObjectError(ObjectError::S3{DynError(std::move(e))}));
}

// Visible ASCII and tabs only, as header values are read here.
bool header_text(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// A plain unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!header_text(v)) return std::nullopt;
  // One plus is dropped: "+42" gives 42, "+" alone leaves nothing and fails, and the second plus
  // of "++1" is refused by from_chars.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // A value beyond 64 bits sets the error code. The pointer check refuses trailing text, so "12 "
  // is no length.
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

// The chunks of a ChunkedBytes as a request body, one chunk per pull, never joined.
http_client::BodyStream chunked_body(stream::ChunkedBytes chunks) {
  return stream::map(std::move(chunks).into_stream(), [](Bytes b) { return Result<Bytes, DynError>(std::move(b)); });
}

// The whole body, up to `cap` bytes; past the cap nothing more is read and the connection
// goes with the response.
awaitable<Result<std::string, ClientError>> read_capped(Response& response, std::size_t cap) {
  http_client::ResponseStream body = response.body();
  std::string raw;
  // Reading goes on at exactly `cap` bytes, since only a further byte shows that the body is
  // longer. With a cap of 8192, 8192 bytes held and a next chunk of 100, the loop ends at 8292 and
  // the text is cut back to 8192. Memory use is therefore bounded by the cap plus one chunk.
  while (raw.size() <= cap) {
    std::optional<Result<Bytes, ClientError>> item = co_await body->next();
    if (!item) break;
    if (!item->has_value()) co_return Err(std::move(*item).error());
    raw.append(item->value().view());
  }
  body.reset();
  if (raw.size() > cap) raw.resize(cap);
  co_return raw;
}

// Gives a view, not a string. Both callers copy it before they start to read the body from the
// same response.
std::optional<std::string_view> content_type_of(const Response& response) { return response.header("content-type"); }

// A stream with no items.
class EmptyStream final : public rivlet::Stream<Result<Bytes, IoError>> {
 public:
  awaitable<std::optional<Result<Bytes, IoError>>> next() override { co_return std::nullopt; }
};

// The send bounded by the store's time limit: a send still without its response head at
// the limit is cut off and fails as a time-out.
awaitable<Result<Response, ClientError>> limited_send(RequestBuilder request, std::chrono::seconds limit) {
  auto op = std::move(request).send();
  // Two results are nested: the outer one says whether time ran out, the inner one is the send's
  // own outcome and is passed on as it is. The body is read after this returns, so the limit does
  // not cover it.
  Result<Result<Response, ClientError>, Elapsed> r = co_await with_timeout(std::move(op), limit);
  if (!r.has_value()) co_return Err(ClientError(ClientError::Kind::Timeout, "Request timed out"));
  co_return std::move(r).value();
}

// Feeding the chunks in order gives the digest of the joined bytes without joining them. The
// base64 is made from the raw 16 bytes, not from their hex form, as the content-md5 header
// requires.
std::string md5_base64(const stream::ChunkedBytes& body) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const Bytes& chunk : body.chunks()) EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return base64::encode(std::span<const std::uint8_t>(md, n));
}

}  // namespace

// ---- errors and chunks

IoError http_error_to_io_error(ClientError e) { return IoError::other(e.message()); }

// Consumes the response. If its body cannot be read, the result is a Request error and the status
// number is not part of it.
awaitable<StoreError> status_error(Response response) {
  unsigned status = response.status();
  std::optional<std::string> content_type;
  if (auto ct = content_type_of(response)) content_type = std::string(*ct);
  Result<std::string, ClientError> raw = co_await read_capped(response, s3::kErrorBodyCap);
  if (!raw.has_value()) {
    co_return StoreError::from_object_error(ObjectError(ObjectError::Request{DynError(std::move(raw).error())}));
  }
  // Decoding has to come first: in a UTF-16 body the parameter names have a zero byte beside each
  // letter, and the redaction would not find them.
  std::string text = s3::redact_presign_values(s3::decode_body(content_type, raw.value()));
  co_return StoreError::from_object_error(ObjectError(ObjectError::Status{status, std::move(text)}));
}

// A result shorter than CHUNK_SIZE means that the stream has ended, and both the choice of a
// single put and the end of the part loop rest on this. An ended, empty stream gives a chunk of
// length 0.
awaitable<Result<stream::ChunkedBytes, ObjectError>> read_chunk(IoStream& stream) {
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "read_chunk");
  // The lambda captures nothing and gets the stream as a parameter, because captures live in the
  // lambda object and not in the coroutine's frame.
  auto steps = [](IoStream& s) -> awaitable<Result<stream::ChunkedBytes, ObjectError>> {
    stream::ChunkedBytes chunk;
    // Items are taken whole, so the result can exceed CHUNK_SIZE: with 10 bytes to go and an item
    // of 100, it is 90 bytes over. A read error discards what was gathered so far.
    while (chunk.len() < CHUNK_SIZE) {
      std::optional<Result<Bytes, IoError>> item = co_await s->next();
      if (!item) break;
      if (!item->has_value()) co_return Err(ObjectError(ObjectError::IO{std::move(*item).error()}));
      chunk.add_bytes(std::move(*item).value());
    }
    co_return chunk;
  };
  auto op = steps(stream);
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// ---- construction

awaitable<Result<ObjectStoreSetup, StoreError>> ObjectStore::build(
    config::Url endpoint, std::string bucket_name, s3::UrlStyle url_style, std::string region,
    std::string access_key, std::string secret_key, std::optional<std::string> session_token,
    std::uint64_t signature_expiration, std::uint64_t client_timeout, std::optional<config::Url> public_endpoint,
    repo::ArcRepo repo) {
  // The span is filled before the arguments are moved into the steps below, otherwise it would
  // record moved-from values. The access key, secret key and session token are not among its
  // fields, and a new field must keep it that way.
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "build", {"endpoint", s3::url_for_log(endpoint)},
                       {"bucket_name", bucket_name}, {"url_style", std::string(s3::url_style_name(url_style))},
                       {"region", region}, {"signature_expiration", signature_expiration},
                       {"client_timeout", client_timeout},
                       {"public_endpoint", public_endpoint ? "Some(" + s3::url_for_log(*public_endpoint) + ")"
                                                           : std::string("None")});
  // Parameters are taken by value so that they live in the coroutine's own frame across its
  // suspensions.
  auto steps = [](config::Url endpoint, std::string bucket_name, s3::UrlStyle url_style, std::string region,
                  s3::Credentials credentials, std::uint64_t signature_expiration, std::uint64_t client_timeout,
                  std::optional<config::Url> public_endpoint,
                  repo::ArcRepo repo) -> awaitable<Result<ObjectStoreSetup, StoreError>> {
    Result<ResumedGenerator, StoreError> resumed = co_await resume_path_generator(*repo);
    if (!resumed.has_value()) co_return Err(std::move(resumed).error());
    // A stored position that does not decode fails the build. It is not replaced by a fresh
    // generator, which is meant for the case where nothing is stored.
    if (auto* e = std::get_if<PathDecodeError>(&resumed.value())) {
      co_return Err(StoreError::from_object_error(ObjectError(ObjectError::PathGenerator{DynError(std::move(*e))})));
    }
    auto bucket = s3::Bucket::make(endpoint, url_style, std::move(bucket_name), std::move(region));
    if (!bucket.has_value()) co_return Err(s3_error(std::move(bucket).error()));
    // The get cannot throw: the variant has two alternatives, and the error one has returned
    // above.
    co_return ObjectStoreSetup(std::get<shelfwise::Generator>(std::move(resumed).value()), std::move(repo),
                               std::move(bucket).value(), std::move(credentials), std::move(public_endpoint),
                               signature_expiration, client_timeout);
  };
  auto op = steps(std::move(endpoint), std::move(bucket_name), url_style, std::move(region),
                  s3::Credentials(std::move(access_key), std::move(secret_key), std::move(session_token)),
                  signature_expiration, client_timeout, std::move(public_endpoint), std::move(repo));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// Callable only on an rvalue, because it moves the generator, repo, bucket and credentials out of
// the setup. One setup makes one store.
ObjectStore ObjectStoreSetup::attach_client(http_client::Client client) && {
  return ObjectStore(std::move(*this), std::move(client));
}

ObjectStore::ObjectStore(ObjectStoreSetup setup, http_client::Client client)
    : bucket_(std::move(setup.bucket_)),
      credentials_(std::move(setup.credentials_)),
      signature_expiration_(static_cast<std::chrono::seconds::rep>(setup.signature_expiration_)),
      client_timeout_(static_cast<std::chrono::seconds::rep>(setup.client_timeout_)),
      public_endpoint_(std::move(setup.public_endpoint_)),
      path_gen_(std::move(setup.path_gen_)),
      repo_(std::move(setup.repo_)),
      client_(std::move(client)) {}

// Nothing comes back when no public endpoint is configured or when the assembled text does not
// parse as a URL. No signature is added and no request is sent.
std::optional<config::Url> ObjectStore::public_url(const Identifier& identifier) const {
  if (!public_endpoint_) return std::nullopt;
  s3::UrlParts parts = s3::split_url(*public_endpoint_);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = identifier.starts_with("/") ? "" : "/";
  // Works on bytes, so each byte of a non-ASCII character is escaped separately. "a b" becomes
  // "/a%20b". A "%" is not in the escaped set and passes through, so existing escapes are not
  // doubled.
  for (unsigned char c : identifier) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"#<>?`{}").find(static_cast<char>(c)) != std::string_view::npos) {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    } else {
      path += static_cast<char>(c);
    }
  }
  auto url = config::Url::parse(parts.origin + path + parts.rest);
  if (!url.has_value()) return std::nullopt;
  return std::move(url).value();
}

// ---- requests

RequestBuilder ObjectStore::prepare_request(const s3::Action& action) const {
  // The signature's lifetime starts here and not at the send, so slow work belongs before this
  // call. presign receives the action: a header that should be open to signing must be on the
  // action by now, while one added to the returned request, such as range, is unknown to the
  // signature.
  s3::Presigned signed_url = s3::presign(action, bucket_, credentials_, std::chrono::system_clock::now(),
                                         static_cast<std::uint64_t>(signature_expiration_.count()));
  RequestBuilder request = client_.request(action.method, std::move(signed_url.url));
  // A presigned URL is good for one host only, and a body streamed once cannot be sent
  // again: a redirect is an answer like any other, and not a success.
  request.follow_redirects(false);
  for (const auto& [name, value] : action.headers) request.header(name, value);
  return request;
}

awaitable<Result<Response, ClientError>> ObjectStore::send(RequestBuilder request, const char* metric) const {
  // The metrics wrap the time limit, so a send that is cut off still finishes as a measured
  // operation with an error.
  auto op = limited_send(std::move(request), client_timeout_);
  co_return co_await with_metrics(std::move(op), metric);
}

// The position is persisted before the key exists. A save that fails later therefore leaves its
// position used up, and the next save moves on to another one.
StoreFuture<std::string> ObjectStore::next_file() const {
  StoreResult<shelfwise::Path> position = co_await next_position(path_gen_, *repo_);
  if (!position.has_value()) co_return Err(std::move(position).error());
  std::string key;
  // Each segment is followed by a slash: "ab" and "cd" give "ab/cd/" and then the UUID. The key
  // has no leading slash, which public_url supplies.
  for (const std::string& segment : position.value().to_strings()) {
    key += segment;
    key += '/';
  }
  key += Uuid::new_v4().to_string();
  co_return key;
}

// The request comes back without a body. The caller must attach one of exactly `length` bytes,
// since that number is already fixed in the content-length header.
StoreFuture<ObjectStore::NewObjectRequest> ObjectStore::put_object_request(std::uint64_t length,
                                                                           const MediaType& content_type) const {
  StoreResult<std::string> key = co_await next_file();
  if (!key.has_value()) co_return Err(std::move(key).error());
  auto action = s3::object_action(bucket_, s3::Operation::PutObject, key.value());
  if (!action.has_value()) co_return Err(s3_error(std::move(action).error()));
  action->put_header("content-type", content_type.to_string());
  action->put_header("content-length", std::to_string(length));
  // Braced initialisers run from left to right, so the request is complete before the key is moved
  // out.
  co_return NewObjectRequest{prepare_request(action.value()), std::move(key).value()};
}

StoreFuture<ObjectStore::NewObjectRequest> ObjectStore::create_multipart_request(const MediaType& content_type) const {
  StoreResult<std::string> key = co_await next_file();
  if (!key.has_value()) co_return Err(std::move(key).error());
  auto action = s3::object_action(bucket_, s3::Operation::CreateMultipartUpload, key.value());
  if (!action.has_value()) co_return Err(s3_error(std::move(action).error()));
  // The object's media type is set here, when the upload is created. The parts and the completion
  // are sent as application/octet-stream and do not change it.
  action->put_header("content-type", content_type.to_string());
  co_return NewObjectRequest{prepare_request(action.value()), std::move(key).value()};
}

Result<RequestBuilder, ObjectError> ObjectStore::get_object_request(const Identifier& identifier,
                                                                    std::optional<std::uint64_t> from_start,
                                                                    std::optional<std::uint64_t> len) const {
  auto action = s3::object_action(bucket_, s3::Operation::GetObject, identifier);
  if (!action.has_value()) return Err(ObjectError(ObjectError::S3{DynError(std::move(action).error())}));
  RequestBuilder request = prepare_request(action.value());
  // The header is set even when neither bound is given. A length of 0 must not reach this point;
  // open_stream answers that case itself.
  request.header("range", s3::range_header(from_start, len));
  return request;
}

Result<RequestBuilder, ObjectError> ObjectStore::head_object_request(const Identifier& identifier) const {
  auto action = s3::object_action(bucket_, s3::Operation::HeadObject, identifier);
  if (!action.has_value()) return Err(ObjectError(ObjectError::S3{DynError(std::move(action).error())}));
  return prepare_request(action.value());
}

Result<RequestBuilder, ObjectError> ObjectStore::delete_object_request(const Identifier& identifier) const {
  auto action = s3::object_action(bucket_, s3::Operation::DeleteObject, identifier);
  if (!action.has_value()) return Err(ObjectError(ObjectError::S3{DynError(std::move(action).error())}));
  return prepare_request(action.value());
}

Result<RequestBuilder, ObjectError> ObjectStore::abort_multipart_request(const Identifier& identifier,
                                                                         const std::string& upload_id) const {
  auto action = s3::with_upload_id(bucket_, s3::Operation::AbortMultipartUpload, identifier, upload_id);
  if (!action.has_value()) return Err(ObjectError(ObjectError::S3{DynError(std::move(action).error())}));
  return prepare_request(action.value());
}

awaitable<Result<RequestBuilder, ObjectError>> ObjectStore::create_upload_part_request(
    stream::ChunkedBytes body, const Identifier& identifier, std::uint16_t part_number,
    const std::string& upload_id) const {
  auto action = s3::upload_part(bucket_, identifier, part_number, upload_id);
  if (!action.has_value()) co_return Err(ObjectError(ObjectError::S3{DynError(std::move(action).error())}));
  // Taken now because the body is moved into the hashing job before the header is written.
  std::uint64_t length = body.len();
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "Hashing request body");
  // Hashing a whole part is a long stretch of work with no suspension point, so it is handed to
  // sync::unblock and the coroutine waits for the result.
  auto job = [span = std::move(span), body = std::move(body)]() mutable {
    // Entered inside the job, so that the span covers the hashing itself and not the wait for it.
    auto entered = span.enter();
    std::string digest = md5_base64(body);
    // Gives up this copy of the part as soon as the digest is ready, instead of holding it for as
    // long as the job object lives.
    body = stream::ChunkedBytes();
    return digest;
  };
  // Optional so that the handle can be created inside the try block and still be joined after it.
  std::optional<sync::JoinHandle<std::string>> hashing;
  try {
    hashing.emplace(sync::unblock(std::move(job)));
  } catch (const sync::SpawnError&) {
    co_return Err(ObjectError(ObjectError::Canceled{}));
  }
  sync::JoinResult<std::string> digest = co_await hashing->join();
  // A job that could not be started and one that ended without a result look the same to the
  // caller: Canceled.
  if (!digest.has_value()) co_return Err(ObjectError(ObjectError::Canceled{}));
  action->put_header("content-type", "application/octet-stream");
  action->put_header("content-md5", std::move(digest).value());
  action->put_header("content-length", std::to_string(length));
  // Signed only after the hashing, which thus takes nothing from the signature's lifetime and lets
  // the digest header be on the action.
  co_return prepare_request(action.value());
}

awaitable<Result<Response, ClientError>> ObjectStore::complete_multipart_request(
    const Identifier& identifier, const std::string& upload_id, const std::vector<std::string>& etags) const {
  auto action = s3::with_upload_id(bucket_, s3::Operation::CompleteMultipartUpload, identifier, upload_id);
  // The return type has room for a ClientError only, so a failure to build the action is carried
  // over as its message with kind Request.
  if (!action.has_value()) co_return Err(ClientError(ClientError::Kind::Request, action.error().message()));
  action->put_header("content-type", "application/octet-stream");
  RequestBuilder request = prepare_request(action.value());
  // The document gets the tags without part numbers, so their order is what ties them to the
  // parts: etags[0] must belong to part 1.
  request.body(Bytes::from_string(s3::completion_document(etags)));
  co_return co_await send(std::move(request), "vexilo.object-storage.complete-multipart-request");
}

// ---- bucket check, length, removal

StoreFuture<void> ObjectStore::health_check() const {
  // Asks for the bucket itself, without a key. Any 2xx counts as healthy; a missing bucket or
  // refused access comes back as a status error.
  RequestBuilder request = prepare_request(s3::head_bucket(bucket_));
  Result<Response, ClientError> sent = co_await send(std::move(request), "vexilo.object-storage.head-bucket-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  co_return StoreResult<void>();
}

// Opens the span, then runs the steps inside it; the other operations with a span do the same. The
// steps are a member coroutine that uses this store, so the store must outlive the awaited result.
StoreFuture<std::uint64_t> ObjectStore::len(Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "len", {"identifier", identifier});
  auto op = head_len(std::move(identifier));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<std::uint64_t> ObjectStore::head_len(Identifier identifier) const {
  Result<RequestBuilder, ObjectError> request = head_object_request(identifier);
  if (!request.has_value()) co_return Err(StoreError::from_object_error(std::move(request).error()));
  auto sent = co_await send(std::move(request).value(), "vexilo.object-storage.head-object-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  // An answer to HEAD carries no body, so the text of this error is empty and the status number
  // has to explain it.
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  std::optional<std::string_view> header = sent->header("content-length");
  std::optional<std::uint64_t> length = header ? parse_length(*header) : std::nullopt;
  // One error covers a missing header, a value that is no plain decimal and one too large for 64
  // bits. No length is guessed.
  if (!length) co_return Err(StoreError::from_object_error(ObjectError(ObjectError::Length{})));
  co_return *length;
}

StoreFuture<void> ObjectStore::remove(Identifier identifier) const {
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "remove", {"identifier", identifier});
  auto op = delete_object(std::move(identifier));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<void> ObjectStore::delete_object(Identifier identifier) const {
  Result<RequestBuilder, ObjectError> request = delete_object_request(identifier);
  if (!request.has_value()) co_return Err(StoreError::from_object_error(std::move(request).error()));
  auto sent = co_await send(std::move(request).value(), "vexilo.object-storage.delete-object-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  // S3 answers 204 for a key that does not exist, so removing the same object twice succeeds
  // there.
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  co_return StoreResult<void>();
}

// ---- whole objects

StoreFuture<Identifier> ObjectStore::save_bytes(Bytes bytes, MediaType content_type) const {
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "save_bytes");
  auto op = put_bytes(std::move(bytes), std::move(content_type));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<Identifier> ObjectStore::put_bytes(Bytes bytes, MediaType content_type) const {
  // The size goes into the headers before the bytes are moved into the body. The key is returned
  // only after a 2xx answer, so a failed save hands out no identifier.
  StoreResult<NewObjectRequest> made = co_await put_object_request(bytes.size(), content_type);
  if (!made.has_value()) co_return Err(std::move(made).error());
  made->request.body(std::move(bytes));
  auto sent = co_await send(std::move(made->request), "vexilo.object-storage.put-object-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  co_return std::move(made->identifier);
}

StoreFuture<IoStream> ObjectStore::to_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                             std::optional<std::uint64_t> len) const {
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "to_stream", {"identifier", identifier},
                       {"from_start", option_text(from_start)}, {"len", option_text(len)});
  auto op = open_stream(std::move(identifier), from_start, len);
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

// A length of 0 is answered without a request, so a missing object is not noticed in that case.
StoreFuture<IoStream> ObjectStore::open_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                               std::optional<std::uint64_t> len) const {
  // No byte wanted: asking for bytes=<start>-<start - 1> would be an inverted range.
  if (len && *len == 0) co_return IoStream(std::make_unique<EmptyStream>());
  Result<RequestBuilder, ObjectError> request = get_object_request(identifier, from_start, len);
  if (!request.has_value()) co_return Err(StoreError::from_object_error(std::move(request).error()));
  auto sent = co_await send(std::move(request).value(), "vexilo.object-storage.get-object-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  // From here on a broken transfer appears as an item of the stream, not as a StoreError, and the
  // reader has to check each item. Only the message of the client error survives the conversion.
  auto body = stream::map_err(sent->body(), [](ClientError e) { return http_error_to_io_error(std::move(e)); });
  co_return stream::metrics("vexilo.object-storage.get-object-request.stream", std::move(body));
}

// ---- streamed saves

StoreFuture<Identifier> ObjectStore::save_stream(IoStream stream, MediaType content_type) const {
  auto span = VEX_SPAN(trace::Level::Info, kObjectStoreTarget, "save_stream");
  auto op = save_stream_steps(std::move(stream), std::move(content_type));
  co_return co_await trace::instrument(std::move(span), std::move(op));
}

StoreFuture<Identifier> ObjectStore::save_stream_steps(IoStream stream, MediaType content_type) const {
  Result<stream::ChunkedBytes, ObjectError> first = co_await read_chunk(stream);
  if (!first.has_value()) co_return Err(StoreError::from_object_error(std::move(first).error()));
  // A full first chunk means that more may follow; a shorter one is the entire content. A stream
  // of CHUNK_SIZE - 1 bytes takes the single put, one of exactly CHUNK_SIZE goes to multipart.
  if (first->len() >= CHUNK_SIZE) {
    co_return co_await save_multipart(std::move(stream), std::move(content_type), std::move(first).value());
  }
  // The stream has ended, so its source is let go before the upload starts.
  stream.reset();
  // Read before the chunk is moved into the body; the header and the body must state the same
  // length.
  std::uint64_t length = first->len();
  StoreResult<NewObjectRequest> made = co_await put_object_request(length, content_type);
  if (!made.has_value()) co_return Err(std::move(made).error());
  made->request.body(chunked_body(std::move(first).value()), length);
  auto sent = co_await send(std::move(made->request), "vexilo.object-store.put-object-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  co_return std::move(made->identifier);
}

StoreFuture<Identifier> ObjectStore::save_multipart(IoStream stream, MediaType content_type,
                                                    stream::ChunkedBytes first) const {
  StoreResult<NewObjectRequest> made = co_await create_multipart_request(content_type);
  if (!made.has_value()) co_return Err(std::move(made).error());
  // Moved out of the pair because the request beside it is consumed by the send, while the key is
  // needed for each part, the abort and the result.
  Identifier key = std::move(made->identifier);
  auto sent = co_await send(std::move(made->request), "vexilo.object-store.create-multipart-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  std::optional<std::string> content_type_header;
  if (auto ct = content_type_of(sent.value())) content_type_header = std::string(*ct);
  Result<std::string, ClientError> raw = co_await read_capped(sent.value(), s3::kCreateBodyCap);
  if (!raw.has_value()) {
    co_return Err(StoreError::from_object_error(ObjectError(ObjectError::Request{DynError(std::move(raw).error())})));
  }
  Result<std::string, s3::S3Error> upload_id = s3::read_upload_id(s3::decode_body(content_type_header, raw.value()));
  // Up to this point failures return directly: without an upload id an abort could not name the
  // upload.
  if (!upload_id.has_value()) {
    co_return Err(StoreError::from_object_error(ObjectError(ObjectError::Xml{DynError(std::move(upload_id).error())})));
  }

  // The stream is passed by reference and stays owned here. The steps release it once the last
  // part has been read; after a failure before that, it lives until this coroutine ends.
  StoreResult<void> outcome = co_await multipart_steps(stream, std::move(first), key, upload_id.value());
  if (outcome.has_value()) co_return key;

  // One abort, at once; its answer is not examined.
  Result<RequestBuilder, ObjectError> abort = abort_multipart_request(key, upload_id.value());
  if (!abort.has_value()) co_return Err(std::move(outcome).error());
  auto aborted = co_await send(std::move(abort).value(), "vexilo.object-storage.abort-multipart-request");
  // An abort that cannot be sent puts its own error in place of the upload's. With an answer of
  // any status, the caller gets the error that stopped the upload.
  if (!aborted.has_value()) co_return Err(middleware_error(std::move(aborted).error()));
  co_return Err(std::move(outcome).error());
}

namespace {

// Separates two failures: a task that ended without a result becomes Canceled, while an error from
// the upload itself is passed on unchanged. The handle stays in the caller's vector, so the
// indexes there do not shift.
awaitable<Result<std::string, StoreError>> join_part(sync::JoinHandle<StoreResult<std::string>>& handle) {
  sync::JoinResult<StoreResult<std::string>> joined = co_await handle.join();
  if (!joined.has_value()) co_return Err(StoreError::from_object_error(ObjectError(ObjectError::Canceled{})));
  co_return std::move(joined).value();
}

}  // namespace

StoreFuture<void> ObjectStore::multipart_steps(IoStream& stream, stream::ChunkedBytes first, const Identifier& key,
                                               const std::string& upload_id) const {
  // parts[i] holds the task of part i + 1, and etags fills up from the front in the same order. So
  // etags.size() is the index of the oldest part not yet joined, and the difference of the two
  // sizes is the number of parts outstanding. Appending a tag out of order would break both uses
  // and the completion document.
  std::vector<sync::JoinHandle<StoreResult<std::string>>> parts;
  std::vector<std::string> etags;
  // The chunk already read to choose multipart becomes part 1. Later rounds read from the stream.
  std::optional<stream::ChunkedBytes> waiting = std::move(first);
  std::uint16_t part_number = 0;
  for (;;) {
    // Incremented before use because S3 numbers parts from 1.
    ++part_number;
    stream::ChunkedBytes bytes;
    if (waiting) {
      bytes = std::move(*waiting);
      waiting.reset();
    } else {
      Result<stream::ChunkedBytes, ObjectError> read = co_await read_chunk(stream);
      if (!read.has_value()) co_return Err(StoreError::from_object_error(std::move(read).error()));
      bytes = std::move(read).value();
    }
    // Kept because the bytes are moved into the task before the test at the end of the loop needs
    // their length.
    std::uint64_t length = bytes.len();
    // The bound on parts in memory: the oldest part still running is awaited first.
    if (parts.size() - etags.size() >= kPartsInFlight) {
      // Parts are joined by age, not by which finishes first. With 5 started and 2 tags collected,
      // this waits for parts[2], which is part 3, even if part 5 is done already.
      StoreResult<std::string> tag = co_await join_part(parts[etags.size()]);
      if (!tag.has_value()) co_return Err(std::move(tag).error());
      etags.push_back(std::move(tag).value());
    }
    // The task runs beside this coroutine, so it gets its own clone of the store and its own
    // copies of key and upload id instead of references into this frame.
    auto task = upload_multipart_part(clone(), std::move(bytes), key, upload_id, part_number);
    // A spawned task does not run inside this coroutine, so the current span is attached by hand
    // to keep the part's trace under the save.
    auto bound = trace::instrument(trace::Span::current(), std::move(task));
    parts.push_back(sync::spawn("upload-multipart-part", std::move(bound)));
    // A short chunk is the last one. If the content is an exact multiple of CHUNK_SIZE, the next
    // read gives 0 bytes and an empty final part is uploaded; for exactly CHUNK_SIZE bytes that is
    // part 2.
    if (length < CHUNK_SIZE) break;
  }
  stream.reset();
  // Collects the remaining tags in part order. The first failed part ends the steps, and
  // save_multipart then sends the abort; the completion goes out only with one tag for each part.
  while (etags.size() < parts.size()) {
    StoreResult<std::string> tag = co_await join_part(parts[etags.size()]);
    if (!tag.has_value()) co_return Err(std::move(tag).error());
    etags.push_back(std::move(tag).value());
  }
  parts.clear();

  auto completed = co_await complete_multipart_request(key, upload_id, etags);
  if (!completed.has_value()) co_return Err(middleware_error(std::move(completed).error()));
  if (!success(completed->status())) co_return Err(co_await status_error(std::move(completed).value()));
  co_return StoreResult<void>();
}

// A free coroutine that owns all its arguments, since it is spawned and shares no frame with the
// code that started it.
StoreFuture<std::string> upload_multipart_part(ObjectStore store, stream::ChunkedBytes body, Identifier key,
                                               std::string upload_id, std::uint16_t part_number) {
  // The body is passed as a copy: the hashing consumes that one, and the one kept here is sent
  // afterwards.
  Result<RequestBuilder, ObjectError> prepared =
      co_await store.create_upload_part_request(body, key, part_number, upload_id);
  if (!prepared.has_value()) co_return Err(StoreError::from_object_error(std::move(prepared).error()));
  std::uint64_t length = body.len();
  prepared->body(chunked_body(std::move(body)), length);
  auto sent = co_await store.send(std::move(prepared).value(), "vexilo.object-storage.create-upload-part-request");
  if (!sent.has_value()) co_return Err(middleware_error(std::move(sent).error()));
  if (!success(sent->status())) co_return Err(co_await status_error(std::move(sent).value()));
  std::optional<std::string_view> etag = sent->header("etag");
  // The tag goes into the completion document as received, quotes included, so a missing or
  // unprintable one fails the part here. It is copied to a string because the response ends with
  // this coroutine.
  if (!etag || !header_text(*etag)) co_return Err(StoreError::from_object_error(ObjectError(ObjectError::Etag{})));
  co_return std::string(*etag);
}

}  // namespace vex::store
