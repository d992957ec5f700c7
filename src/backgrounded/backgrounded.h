// Backgrounded: the holder of a backgrounded upload. proxy() creates the pending upload
// record and stores the raw bytes as they arrive (always as "application/octet-stream");
// the holder keeps the upload id and the raw file's identifier until the caller has queued
// the ingest job for them, and then is disarmed. Dropped before that, it queues the raw
// file's clean-up and claims the upload record, in detached tasks on the dropping thread,
// never waiting for them.
//
// Every drop counts "vexilo.background.upload" with "completed" = "true" when nothing was
// left and "false" otherwise; a moved-from holder counts nothing.
#pragma once

#include <new>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/error.h"
#include "core/result.h"
#include "repo/repo.h"
#include "store/store.h"
#include "stream/byte_stream.h"
#include "stream/stream.h"

namespace vex::backgrounded {

inline constexpr const char* kTarget = "vexilo::backgrounded";

class Backgrounded {
 public:
  explicit Backgrounded(repo::ArcRepo repo) : repo_(std::move(repo)) {}
  Backgrounded(Backgrounded&& o) noexcept
      : repo_(std::move(o.repo_)),
        identifier_(std::exchange(o.identifier_, std::nullopt)),
        upload_id_(std::exchange(o.upload_id_, std::nullopt)) {}
  // The holder assigned over is dropped first, with its clean-up.
  Backgrounded& operator=(Backgrounded&& o) noexcept {
    if (this != &o) {
      this->~Backgrounded();
      new (this) Backgrounded(std::move(o));
    }
    return *this;
  }
  ~Backgrounded();

  // Creates the upload record, then stores the stream. On success both are set.
  template <store::StoreBackend S>
  static boost::asio::awaitable<Result<Backgrounded, Error>> proxy(repo::ArcRepo repo, S store,
                                                                  ByteStream<Error> stream);

  std::optional<UploadId> upload_id() const { return upload_id_; }
  const std::optional<repo::Identifier>& identifier() const noexcept { return identifier_; }
  // The ingest job has been queued: the raw file and the record are its now.
  void disarm() && {
    identifier_.reset();
    upload_id_.reset();
    Backgrounded done(std::move(*this));
  }

 private:
  static store::IoStream into_io_stream(ByteStream<Error> stream);

  repo::ArcRepo repo_;
  std::optional<repo::Identifier> identifier_;
  std::optional<UploadId> upload_id_;
};

template <store::StoreBackend S>
boost::asio::awaitable<Result<Backgrounded, Error>> Backgrounded::proxy(repo::ArcRepo repo, S store,
                                                                       ByteStream<Error> stream) {
  Backgrounded holder(repo);
  repo::RepoResult<UploadId> created = co_await repo->create_upload();
  if (!created.has_value()) co_return Err(Error(std::move(created).error()));
  holder.upload_id_ = created.value();
  store::StoreResult<repo::Identifier> saved = co_await store.save_stream(
      into_io_stream(std::move(stream)), MediaType::from_static("application/octet-stream"));
  if (!saved.has_value()) co_return Err(Error(std::move(saved).error()));
  holder.identifier_ = std::move(saved).value();
  co_return std::move(holder);
}

}  // namespace vex::backgrounded
