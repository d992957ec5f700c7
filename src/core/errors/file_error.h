// FileError: the file-system store failed.
#pragma once

#include <string_view>

#include "core/errors/dyn_error.h"
#include "core/errors/variant_error.h"
#include "core/io_error.h"

namespace vex {

namespace file_err {
struct Io {
  static constexpr std::string_view name = "Io";
  static constexpr std::string_view msg = "Failed to read or write file";
  IoError error;
};
// Carries the path generator's error, when it has one.
struct PathGenerator {
  static constexpr std::string_view name = "PathGenerator";
  static constexpr std::string_view msg = "Failed to generate path";
  DynError error;
};
struct PrefixError {
  static constexpr std::string_view name = "PrefixError";
  static constexpr std::string_view msg = "Couldn't strip root dir";
};
struct StringError {
  static constexpr std::string_view name = "StringError";
  static constexpr std::string_view msg = "Couldn't convert Path to String";
};
struct FileExists {
  static constexpr std::string_view name = "FileExists";
  static constexpr std::string_view msg = "Tried to save over existing file";
};
}  // namespace file_err

class FileError final : public VariantError<file_err::Io, file_err::PathGenerator,
                                            file_err::PrefixError, file_err::StringError,
                                            file_err::FileExists> {
 public:
  using Io = file_err::Io;
  using PathGenerator = file_err::PathGenerator;
  using PrefixError = file_err::PrefixError;
  using StringError = file_err::StringError;
  using FileExists = file_err::FileExists;
  using VariantError::VariantError;

  FileError(IoError e) : VariantError(Io{std::move(e)}) {}
  // A store failure: clients read its fixed text, never the file system's detail below it.
  bool cause_is_public() const override { return false; }
};

}  // namespace vex
