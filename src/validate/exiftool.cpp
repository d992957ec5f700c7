#include "validate/exiftool.h"

#include <utility>

#include "discover/exiftool.h"
#include "trace/trace.h"

namespace vex::validate {

std::vector<std::string> clear_metadata_args(bool jxl) {
  std::vector<std::string> args;
  if (jxl) args.emplace_back("-m");
  args.insert(args.end(), {"-all=", "-", "-out", "-"});
  return args;
}

Result<process::ProcessRead, ExifError> clear_metadata_bytes_read(Bytes buffer,
                                                                  std::uint64_t timeout,
                                                                  bool jxl) {
  auto span = VEX_SPAN(trace::Level::Trace, "vexilo::validate::exiftool",
                       "clear_metadata_bytes_read", {"timeout", timeout});
  auto entered = span.enter();
  const std::vector<std::string> args = clear_metadata_args(jxl);
  auto child = process::ChildProcess::run("exiftool", args, {}, timeout);
  if (!child) return Err(discover::exiftool::from_process_error(std::move(child).error()));
  return std::move(*child).bytes_read(std::move(buffer));
}

}  // namespace vex::validate
