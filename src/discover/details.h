// The details of an upload from its bytes, through discovery. It belongs with the details
// record but lives here, because the record sits below the media tools.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/details.h"
#include "core/error.h"
#include "core/result.h"
#include "tmp_file/tmp_file.h"

namespace vex::discover {

// Runs discovery on the whole file, each tool bounded by `timeout` seconds, and returns the
// details of what it found with the current time as the creation date. A discovery failure is
// returned unchanged.
boost::asio::awaitable<Result<Details, Error>> details_from_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                                  std::uint64_t timeout,
                                                                  Bytes input);

// The details of a file the service has just written: from its header where the header settles
// what discovery would find in it (header_discovery), through discovery otherwise. The same
// details either way; only the tools that run differ.
boost::asio::awaitable<Result<Details, Error>> output_details(std::shared_ptr<TmpDir> tmp_dir,
                                                              std::uint64_t timeout, Bytes output);

}  // namespace vex::discover
