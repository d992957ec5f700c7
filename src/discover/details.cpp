/*
 * Turns a file's bytes into a Details record by way of a Discovery. details_from_bytes runs the
 * full discovery inside a trace span; output_details first tries the header alone and falls back
 * to details_from_bytes. Both routes build the record through details_of, so they cannot map the
 * same Discovery differently.
 */
#include "discover/details.h"

#include <optional>
#include <utility>

#include "discover/discover.h"
#include "sync/blocking_io.h"
#include "trace/instrument.h"
#include "trace/trace.h"

namespace vex::discover {
namespace {

Details details_of(const Discovery& found) {
  return Details::from_parts(found.input.internal_format(), found.width, found.height,
                             found.frames);
}

boost::asio::awaitable<Result<Details, Error>> from_bytes_inner(std::shared_ptr<TmpDir> tmp_dir,
                                                                std::uint64_t timeout, Bytes input) {
  auto found = co_await discover_bytes(std::move(tmp_dir), timeout, std::move(input));
  if (!found) co_return Err(std::move(found).error());
  co_return details_of(*found);
}

}  // namespace

boost::asio::awaitable<Result<Details, Error>> details_from_bytes(std::shared_ptr<TmpDir> tmp_dir,
                                                                  std::uint64_t timeout,
                                                                  Bytes input) {
  // The span is built before the moves below, since its fields read `tmp_dir` and `input`.
  auto span = VEX_SPAN(trace::Level::Debug, "vexilo::details", "from_bytes",
                       {"tmp_dir", tmp_dir->log_form()}, {"timeout", timeout},
                       {"input", fmt::format("Bytes({})", input.size())});
  return trace::instrument(span, from_bytes_inner(std::move(tmp_dir), timeout, std::move(input)));
}

boost::asio::awaitable<Result<Details, Error>> output_details(std::shared_ptr<TmpDir> tmp_dir,
                                                              std::uint64_t timeout, Bytes output) {
  // The header walk runs on the blocking pool, as every reader of a whole file does.
  auto read_job = [output] { return header_discovery(output.span()); };
  // A failed job and a header that settles nothing both fall through to the full discovery, so
  // neither is reported as an error. The job holds its own copy of `output`, which leaves this one
  // free to be moved below.
  if (auto found = co_await sync::blocking_call(std::move(read_job)); found && *found)
    co_return details_of(**found);
  co_return co_await details_from_bytes(std::move(tmp_dir), timeout, std::move(output));
}

}  // namespace vex::discover
