// Metadata stripping: an upload kept in its own format goes through
// `exiftool -all= - -out -`, bytes in on standard input, the cleaned file out on standard
// output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/errors/wrapped.h"
#include "core/result.h"
#include "process/child_process.h"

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

}  // namespace vex::validate
