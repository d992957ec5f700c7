// Metadata stripping: an upload kept in its own format goes through
// `exiftool -all= - -out -`, bytes in on standard input, the cleaned file out on standard
// output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "process/child_process.h"
#include "tmp_file/tmp_file.h"

namespace vex::validate {

// The arguments after "exiftool". A JPEG XL input adds "-m": ExifTool refuses to write a
// bare JPEG XL codestream without it (it wraps the codestream in a container, which is a
// "minor" error to it).
std::vector<std::string> clear_metadata_args(bool jxl);

// Starts the command and returns the reader at once; the buffer is fed while the caller
// reads. A start failure is Process; a failure of exiftool after its start (rejected
// input, timeout) is reported by the reader at the end of the output.
Result<process::ProcessRead, ExifError> clear_metadata_bytes_read(Bytes buffer,
                                                                  std::uint64_t timeout,
                                                                  bool jxl = false);

// The same pass on a kept exiftool (discover/exiftool_session.h), which reads files: the
// bytes go to a temporary file, `exiftool [-m] -all= INPUT -o OUTPUT` writes the cleaned
// file beside it, read back whole. A failure after the start is Read with the reader's error
// of a run of its own. None when no temporary input can be written for it: the caller then
// runs exiftool of its own.
boost::asio::awaitable<std::optional<Result<Bytes, ExifError>>> clear_metadata_kept(
    std::shared_ptr<TmpDir> tmp_dir, Bytes buffer, std::uint64_t timeout, bool jxl = false);

}  // namespace vex::validate
