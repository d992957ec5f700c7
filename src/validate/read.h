// ValidatedRead: the bytes validation hands to ingest, whichever tool produced them. An
// owned reader behind one interface (read_some, 0 at the end); whatever the producer owns
// (a child process, temporary files) lives exactly as long as the reader.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/io_error.h"
#include "core/result.h"

namespace vex::validate {

class ValidatedRead {
 public:
  template <class R>
    requires(!std::is_same_v<std::decay_t<R>, ValidatedRead>)
  explicit ValidatedRead(R reader) : impl_(std::make_unique<Model<R>>(std::move(reader))) {}
  ValidatedRead(ValidatedRead&&) noexcept = default;
  ValidatedRead& operator=(ValidatedRead&&) noexcept = default;

  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf) {
    return impl_->read_some(buf);
  }

  // The whole output; a failure of the producing tool is reported here.
  boost::asio::awaitable<Result<Bytes, IoError>> read_to_end();

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual boost::asio::awaitable<Result<std::size_t, IoError>> read_some(
        std::span<std::byte> buf) = 0;
  };
  template <class R>
  struct Model final : Concept {
    explicit Model(R r) : reader(std::move(r)) {}
    boost::asio::awaitable<Result<std::size_t, IoError>> read_some(
        std::span<std::byte> buf) override {
      return reader.read_some(buf);
    }
    R reader;
  };
  std::unique_ptr<Concept> impl_;
};

// A reader over bytes already in memory.
class BytesRead {
 public:
  explicit BytesRead(Bytes bytes) noexcept : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::byte> buf);

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// The whole file at `path`, through the file layer's reader.
boost::asio::awaitable<Result<Bytes, IoError>> read_whole_file(const std::filesystem::path& path);

}  // namespace vex::validate
