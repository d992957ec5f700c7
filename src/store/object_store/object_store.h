// ObjectStore: media bytes kept as objects in one bucket of an S3-compatible service.
//
// Every operation is one or more requests presigned with Signature Version 4 (query form,
// unsigned payload, valid for `signature_expiration`), sent through the service's shared
// outgoing client, timed under a metric as soon as the send finishes ("complete" = "true"
// whether a response or an error came back, "false" when the operation was dropped during
// the send), and accepted only with a status from 200 to 299. Any other answer becomes
// ObjectError::Status with the status and the body text: at most kErrorBodyCap bytes of
// the body are read (the connection is closed past that), and the values of presigned-URL
// secrets in it are replaced by "REDACTED", because S3 echoes the canonical request, with
// the security token, in its error documents. StoreError::from_object_error alone tells a
// 404 apart.
//
// `client_timeout` bounds each send up to the response head (the upload of a request body
// included); a download's body is then read at the caller's pace, bounded only by the
// client's stall timeout, so large objects stream to slow clients.
//
// New objects get the key of next_file(): the generator's three-digit segments, "/", and a
// random UUID; the position is persisted in "last-path" before the key is used. Copies of a
// store share the generator, the repository handle and the client.
//
// Streamed saves read the body in chunks of CHUNK_SIZE: a body that ends within its first
// chunk goes out in one PUT; any other becomes a multipart upload, one task
// ("upload-multipart-part") per part, each part's MD5 computed on the blocking pool. At most
// kPartsInFlight parts are held at once: before part k is started, part k - kPartsInFlight
// is awaited, so a fast input and a slow bucket never hold a whole body in memory. Tags
// are gathered in part order, the lowest-numbered failure is the one reported, and after a
// failure one abort is sent at once (parts still running go on detached). Uploads left open
// by a save that was dropped, or by an abort that did not arrive, are the bucket's
// lifecycle rule's to remove (AbortIncompleteMultipartUpload).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/url.h"
#include "core/bytes.h"
#include "core/errors/object_error.h"
#include "core/errors/wrapped.h"
#include "http_client/client.h"
#include "repo/repo.h"
#include "store/file_store/shelfwise.h"
#include "store/object_store/body_text.h"
#include "store/object_store/sigv4.h"
#include "store/store.h"
#include "stream/chunked_bytes.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::store {

inline constexpr const char* kObjectStoreTarget = "vexilo::store::object_store";
// The chunk and part size of streamed saves (8 MiB).
inline constexpr std::uint64_t CHUNK_SIZE = 8388608;
// Parts of one multipart upload held in memory and in flight at once.
inline constexpr std::size_t kPartsInFlight = 4;
// What save_async_read reads at a time.
inline constexpr std::size_t kSaveReadSize = 4096;

// The next chunk of `stream`: its items appended whole until the total reaches CHUNK_SIZE
// or the stream ends; an error item gives ObjectError::IO and drops what was read.
boost::asio::awaitable<Result<stream::ChunkedBytes, ObjectError>> read_chunk(IoStream& stream);

// An I/O error of kind Other with the client error's text.
IoError http_error_to_io_error(http_client::ClientError e);

// The StoreError for an answer whose status is not a success (see above).
boost::asio::awaitable<StoreError> status_error(http_client::Response response);

class ObjectStore;

// What build() makes: everything but the HTTP client.
class ObjectStoreSetup {
 public:
  ObjectStore attach_client(http_client::Client client) &&;

 private:
  friend class ObjectStore;
  ObjectStoreSetup(shelfwise::Generator gen, repo::ArcRepo repo, s3::Bucket bucket, s3::Credentials credentials,
                   std::optional<config::Url> public_endpoint, std::uint64_t signature_expiration,
                   std::uint64_t client_timeout)
      : path_gen_(std::move(gen)),
        repo_(std::move(repo)),
        bucket_(std::move(bucket)),
        credentials_(std::move(credentials)),
        public_endpoint_(std::move(public_endpoint)),
        signature_expiration_(signature_expiration),
        client_timeout_(client_timeout) {}

  shelfwise::Generator path_gen_;
  repo::ArcRepo repo_;
  s3::Bucket bucket_;
  s3::Credentials credentials_;
  std::optional<config::Url> public_endpoint_;
  std::uint64_t signature_expiration_;
  std::uint64_t client_timeout_;
};

class ObjectStore : public Provided<ObjectStore> {
 public:
  // Resumes the key generator from "last-path" and forms the bucket; sends nothing.
  static boost::asio::awaitable<Result<ObjectStoreSetup, StoreError>> build(
      config::Url endpoint, std::string bucket_name, s3::UrlStyle url_style, std::string region,
      std::string access_key, std::string secret_key, std::optional<std::string> session_token,
      std::uint64_t signature_expiration, std::uint64_t client_timeout,
      std::optional<config::Url> public_endpoint, repo::ArcRepo repo);

  ObjectStore clone() const { return *this; }

  const s3::Bucket& bucket() const noexcept { return bucket_; }
  std::chrono::seconds signature_expiration() const noexcept { return signature_expiration_; }
  std::chrono::seconds client_timeout() const noexcept { return client_timeout_; }

  // ---- the store interface
  StoreFuture<void> health_check() const;
  template <AsyncRead R>
  StoreFuture<Identifier> save_async_read(R reader, MediaType content_type) const;
  StoreFuture<Identifier> save_stream(IoStream stream, MediaType content_type) const;
  StoreFuture<Identifier> save_bytes(Bytes bytes, MediaType content_type) const;
  // The public endpoint with the identifier as its path, when one is configured.
  std::optional<config::Url> public_url(const Identifier& identifier) const;
  // Always with a "range" header; a len of 0 gives an empty stream without a request.
  StoreFuture<IoStream> to_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                  std::optional<std::uint64_t> len) const;
  StoreFuture<std::uint64_t> len(Identifier identifier) const;
  StoreFuture<void> remove(Identifier identifier) const;

  // ---- keys and requests
  StoreFuture<std::string> next_file() const;
  // Signs the action now and starts its request with the time limit and the action's
  // headers in name order.
  http_client::RequestBuilder prepare_request(const s3::Action& action) const;
  struct NewObjectRequest {
    http_client::RequestBuilder request;
    Identifier identifier;
  };
  StoreFuture<NewObjectRequest> put_object_request(std::uint64_t length, const MediaType& content_type) const;
  StoreFuture<NewObjectRequest> create_multipart_request(const MediaType& content_type) const;
  Result<http_client::RequestBuilder, ObjectError> get_object_request(const Identifier& identifier,
                                                                      std::optional<std::uint64_t> from_start,
                                                                      std::optional<std::uint64_t> len) const;
  Result<http_client::RequestBuilder, ObjectError> head_object_request(const Identifier& identifier) const;
  Result<http_client::RequestBuilder, ObjectError> delete_object_request(const Identifier& identifier) const;
  Result<http_client::RequestBuilder, ObjectError> abort_multipart_request(const Identifier& identifier,
                                                                           const std::string& upload_id) const;
  boost::asio::awaitable<Result<http_client::RequestBuilder, ObjectError>> create_upload_part_request(
      stream::ChunkedBytes body, const Identifier& identifier, std::uint16_t part_number,
      const std::string& upload_id) const;
  boost::asio::awaitable<Result<http_client::Response, http_client::ClientError>> complete_multipart_request(
      const Identifier& identifier, const std::string& upload_id, const std::vector<std::string>& etags) const;

  // Sends under the time limit, timed under `metric`.
  boost::asio::awaitable<Result<http_client::Response, http_client::ClientError>> send(
      http_client::RequestBuilder request, const char* metric) const;

 private:
  ObjectStore(ObjectStoreSetup setup, http_client::Client client);
  friend class ObjectStoreSetup;

  StoreFuture<Identifier> save_stream_steps(IoStream stream, MediaType content_type) const;
  StoreFuture<Identifier> save_multipart(IoStream stream, MediaType content_type, stream::ChunkedBytes first) const;
  StoreFuture<void> multipart_steps(IoStream& stream, stream::ChunkedBytes first, const Identifier& key,
                                    const std::string& upload_id) const;
  StoreFuture<IoStream> open_stream(Identifier identifier, std::optional<std::uint64_t> from_start,
                                    std::optional<std::uint64_t> len) const;
  StoreFuture<std::uint64_t> head_len(Identifier identifier) const;
  StoreFuture<void> delete_object(Identifier identifier) const;
  StoreFuture<Identifier> put_bytes(Bytes bytes, MediaType content_type) const;

  s3::Bucket bucket_;
  s3::Credentials credentials_;
  std::chrono::seconds signature_expiration_;
  std::chrono::seconds client_timeout_;
  std::optional<config::Url> public_endpoint_;
  shelfwise::Generator path_gen_;
  repo::ArcRepo repo_;
  http_client::Client client_;
};

// The body of one part task: uploads the part and gives its entity tag.
StoreFuture<std::string> upload_multipart_part(ObjectStore store, stream::ChunkedBytes body, Identifier key,
                                               std::string upload_id, std::uint16_t part_number);

static_assert(StoreBackend<ObjectStore>);
static_assert(StoreBackend<ArcStore<ObjectStore>>);

namespace detail {

// Reads an AsyncRead as a byte stream, one read of at most kSaveReadSize bytes per item; a
// read of 0 bytes ends it, a failed read is its last item.
template <AsyncRead R>
class ReaderStream final : public rivlet::Stream<Result<Bytes, IoError>> {
 public:
  explicit ReaderStream(R reader) : reader_(std::move(reader)) {}
  boost::asio::awaitable<std::optional<Result<Bytes, IoError>>> next() override {
    using Item = Result<Bytes, IoError>;
    if (done_) co_return std::nullopt;
    if (buf_.spare().empty()) buf_.reserve(kSaveReadSize);
    std::span<std::byte> room = buf_.spare();
    Result<std::size_t, IoError> n = co_await reader_.read_some(room.first(std::min(room.size(), kSaveReadSize)));
    if (!n.has_value()) {
      done_ = true;
      co_return std::optional<Item>(Item(Err(std::move(n).error())));
    }
    if (n.value() == 0) {
      done_ = true;
      co_return std::nullopt;
    }
    buf_.commit(n.value());
    co_return std::optional<Item>(Item(buf_.split_freeze()));
  }

 private:
  R reader_;
  BytesMut buf_;
  bool done_ = false;
};

}  // namespace detail

template <AsyncRead R>
StoreFuture<Identifier> ObjectStore::save_async_read(R reader, MediaType content_type) const {
  IoStream stream = std::make_unique<detail::ReaderStream<R>>(std::move(reader));
  co_return co_await save_stream(std::move(stream), std::move(content_type));
}

}  // namespace vex::store
