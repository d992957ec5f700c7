// ingest: one uploaded byte stream becomes a stored, validated, content-hashed file with
// details, an alias and a delete token, deduplicated by content and, where configured,
// approved by the external validation endpoint. The result is the armed Session; callers
// that keep it disarm it, callers that drop it let it clean up.
//
// Processing phase (normal mode): the stream is gathered first, without a permit, so a
// client that sends slowly holds none (and, past a small budget, into a temporary file, so
// it holds little memory either); then, with a permit of the processing semaphore held
// until the details are known, the bytes are validated (and re-encoded where configured),
// preprocessed when preprocessing steps are set and the media is an image or animation,
// stored through a Hasher (the re-encoder's output streams into the store), read back and
// discovered. Dummy mode stores the raw stream unvalidated as PNG with dummy details, with
// no permit.
//
// The Session exists from the moment the store returned the identifier, so a file whose
// read-back or discovery fails is cleaned up like any later failure. When the content is
// stored already, the new file is removed and no details are recorded for it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "core/alias.h"
#include "core/details.h"
#include "core/error.h"
#include "core/formats.h"
#include "core/hash.h"
#include "core/result.h"
#include "discover/details.h"
#include "generate/semaphore.h"
#include "http_client/client.h"
#include "ingest/hasher.h"
#include "ingest/session.h"
#include "ingest/spooled_body.h"
#include "magick/convert.h"
#include "processor/processor.h"
#include "repo/repo.h"
#include "store/store.h"
#include "stream/byte_stream.h"
#include "stream/chunked_bytes.h"
#include "stream/stream.h"
#include "tmp_file/tmp_file.h"
#include "trace/instrument.h"
#include "trace/trace.h"
#include "validate/read.h"
#include "validate/validate.h"

namespace vex::ingest {

// The upload, as every caller hands it over: chunks, or the error that ends it.
using UploadStream = ByteStream<Error>;

// The external validation request: the stored file POSTed to `url` with the media type,
// bounded as a whole by `timeout` seconds, redirects not followed; 200 to 299 approves and
// the answer's body is never read.
boost::asio::awaitable<Result<void, Error>> external_validation(const http_client::Client& client,
                                                                const config::Url& url,
                                                                std::uint64_t timeout,
                                                                MediaType media_type,
                                                                store::IoStream body);

namespace detail {

// What the first part hands to the second.
struct Stored {
  InternalFormat format;
  Session session;
  Details details;
  std::shared_ptr<HasherState> hash_state;
};

// Validation, then preprocessing where it applies: the format and the bytes to store.
boost::asio::awaitable<Result<validate::Validated, Error>> validate_and_preprocess(
    std::shared_ptr<TmpDir> tmp_dir, Bytes bytes, std::shared_ptr<const config::ConfigFile> config);

// The upload's error items as I/O errors of kind Other with the error's message.
store::IoStream into_io_stream(UploadStream stream);

Details dummy_png_details();
InternalFormat png_format();

template <store::StoreBackend S>
boost::asio::awaitable<Result<Stored, Error>> process_phase(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store, UploadStream stream,
    std::shared_ptr<const config::ConfigFile> config) {
  Result<SpooledBody, Error> body = co_await trace::instrument(
      VEX_SPAN(trace::Level::Info, kIngestTarget, "aggregate"), SpooledBody::gather(tmp_dir, std::move(stream)));
  if (!body.has_value()) co_return Err(std::move(body).error());
  Result<sync::Semaphore::Permit, sync::AcquireError> permit =
      co_await generate::process_semaphore().acquire();
  if (!permit.has_value()) co_return Err(Error(kind::Semaphore{}));
  Result<Bytes, Error> bytes = co_await std::move(body).value().into_bytes();
  if (!bytes.has_value()) co_return Err(std::move(bytes).error());
  VEX_EVENT(trace::Level::Trace, kIngestTarget, "Validating bytes");
  Result<validate::Validated, Error> validated =
      co_await validate_and_preprocess(tmp_dir, std::move(bytes).value(), config);
  if (!validated.has_value()) co_return Err(std::move(validated).error());
  InternalFormat format = validated.value().format;
  Hasher<validate::ValidatedRead> hasher(std::move(validated.value().read));
  std::shared_ptr<HasherState> state = hasher.shared_state();
  store::StoreResult<repo::Identifier> saved =
      co_await store.save_async_read(std::move(hasher), format.media_type());
  if (!saved.has_value()) co_return Err(Error(std::move(saved).error()));
  Session session(repo, saved.value());
  store::StoreResult<stream::ChunkedBytes> read_back =
      co_await store.to_bytes(std::move(saved).value(), std::nullopt, std::nullopt);
  if (!read_back.has_value()) co_return Err(Error(std::move(read_back).error()));
  // The stored file is validation's own output, whose frames were counted already: its
  // header settles its details where it can, with no tool decoding every frame again.
  Result<Details, Error> details = co_await discover::output_details(
      std::move(tmp_dir), config->media.process_timeout, std::move(read_back).value().into_bytes());
  if (!details.has_value()) co_return Err(std::move(details).error());
  co_return Stored{format, std::move(session), std::move(details).value(), std::move(state)};
}

template <store::StoreBackend S>
boost::asio::awaitable<Result<Stored, Error>> dummy_phase(repo::ArcRepo repo, S store,
                                                          UploadStream stream) {
  Hasher<store::StreamReader> hasher(store::StreamReader(into_io_stream(std::move(stream))));
  std::shared_ptr<HasherState> state = hasher.shared_state();
  InternalFormat format = png_format();
  store::StoreResult<repo::Identifier> saved =
      co_await store.save_async_read(std::move(hasher), format.media_type());
  if (!saved.has_value()) co_return Err(Error(std::move(saved).error()));
  co_return Stored{format, Session(repo, std::move(saved).value()), dummy_png_details(),
                   std::move(state)};
}

// Records the hash; true when the hash is new. Content stored already keeps the new file for
// now: the hash may be removed before the upload's alias names it, and then the new file is
// recorded in its place. A failed recording may have landed all the same (a time-out, a lost
// reply, a commit held past its deadline): the session then holds the hash as its own, so that
// its file goes only with the hash, while nothing names it, never under a live record.
inline boost::asio::awaitable<Result<bool, Error>> save_upload(Session& session, const repo::ArcRepo& repo,
                                                               Hash hash, repo::Identifier identifier) {
  auto span = VEX_SPAN(trace::Level::Trace, kIngestTarget, "save_upload");
  auto body = [](Session& session, repo::ArcRepo repo, Hash hash,
                 repo::Identifier identifier) -> boost::asio::awaitable<Result<bool, Error>> {
    repo::RepoResult<repo::Created<repo::HashAlreadyExists>> created =
        co_await repo->create_hash(hash, identifier);
    if (!created.has_value()) {
      session.set_hash(std::move(hash));
      co_return Err(Error(std::move(created).error()));
    }
    if (!created.value().has_value()) co_return false;
    session.set_hash(std::move(hash));
    co_return true;
  };
  co_return co_await trace::instrument(std::move(span), body(session, repo, std::move(hash), std::move(identifier)));
}

// Removes the file of an upload whose content was stored already, once its alias names the
// stored content.
template <store::StoreBackend S>
boost::asio::awaitable<Result<void, Error>> drop_duplicate(Session& session, const S& store,
                                                           repo::Identifier identifier) {
  store::StoreResult<void> removed = co_await store.remove(std::move(identifier));
  if (!removed.has_value()) co_return Err(Error(std::move(removed).error()));
  session.clear_identifier();
  co_return Result<void, Error>();
}

template <store::StoreBackend S>
boost::asio::awaitable<Result<Session, Error>> ingest_body(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store, http_client::Client client,
    UploadStream stream, std::optional<Alias> declared_alias,
    std::shared_ptr<const config::ConfigFile> config) {
  Result<Stored, Error> first = Err(Error());
  if (config->server.danger_dummy_mode) {
    first = co_await dummy_phase(repo, store, std::move(stream));
  } else {
    first = co_await process_phase(std::move(tmp_dir), repo, store, std::move(stream), config);
  }
  if (!first.has_value()) co_return Err(std::move(first).error());
  Stored stored = std::move(first).value();
  Session session = std::move(stored.session);
  repo::Identifier identifier = *session.identifier();

  if (config->media.external_validation) {
    store::StoreResult<store::IoStream> opened =
        co_await store.to_stream(identifier, std::nullopt, std::nullopt);
    if (!opened.has_value()) co_return Err(Error(std::move(opened).error()));
    Result<void, Error> approved = co_await external_validation(
        client, *config->media.external_validation, config->media.external_validation_timeout,
        stored.format.media_type(), std::move(opened).value());
    if (!approved.has_value()) co_return Err(std::move(approved).error());
  }

  HasherState::Finished finished = stored.hash_state->finalize();
  stored.hash_state.reset();
  Hash hash(finished.digest, finished.size, stored.format);

  // A duplicate's alias is refused when a clean-up removes the stored content between the
  // two steps; the upload then tries again, recording its own file under the hash when the
  // hash is still gone.
  for (int attempt = 1;; ++attempt) {
    Result<bool, Error> is_new = co_await save_upload(session, repo, hash, identifier);
    if (!is_new.has_value()) co_return Err(std::move(is_new).error());
    if (is_new.value()) {
      // Details of a duplicate's removed file would name nothing; the existing file's
      // details are read or generated when first needed.
      repo::RepoResult<void> related = co_await repo->relate_details(identifier, stored.details);
      if (!related.has_value()) co_return Err(Error(std::move(related).error()));
    }

    Result<void, Error> aliased;
    if (declared_alias) {
      aliased = co_await session.add_existing_alias(hash, *declared_alias);
    } else {
      aliased = co_await session.create_alias(hash, stored.format);
    }
    if (aliased.has_value()) {
      if (!is_new.value()) {
        Result<void, Error> dropped = co_await drop_duplicate(session, store, identifier);
        if (!dropped.has_value()) co_return Err(std::move(dropped).error());
      }
      co_return std::move(session);
    }
    // A taken alias stays taken: only a refusal of the hash is worth another try. The hash
    // refused the alias only when it is gone by now (an alias names what it is recorded
    // under, and nothing removes a named hash); any other failure, a time-out or a lost
    // reply, may have recorded the alias, which is then never made a second time.
    const auto* k = aliased.error().kind();
    bool taken = k != nullptr && k->is<kind::DuplicateAlias>();
    if (is_new.value() || taken || attempt == 3) co_return Err(std::move(aliased).error());
    repo::RepoResult<std::optional<repo::Identifier>> still = co_await repo->identifier(hash);
    if (!still.has_value() || still.value().has_value()) co_return Err(std::move(aliased).error());
  }
}

trace::Span ingest_span(const std::shared_ptr<TmpDir>& tmp_dir,
                        const std::optional<Alias>& declared_alias);

}  // namespace detail

template <store::StoreBackend S>
boost::asio::awaitable<Result<Session, Error>> ingest(
    std::shared_ptr<TmpDir> tmp_dir, repo::ArcRepo repo, S store, http_client::Client client,
    UploadStream stream, std::optional<Alias> declared_alias,
    std::shared_ptr<const config::ConfigFile> config) {
  trace::Span span = detail::ingest_span(tmp_dir, declared_alias);
  co_return co_await trace::instrument(
      std::move(span),
      detail::ingest_body(std::move(tmp_dir), std::move(repo), std::move(store), std::move(client),
                          std::move(stream), std::move(declared_alias), std::move(config)));
}

}  // namespace vex::ingest
