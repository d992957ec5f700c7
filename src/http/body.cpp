/*
 * Gathers a pulled body stream into one string under a size limit.
 */
#include "http/body.h"

namespace vex::http {

boost::asio::awaitable<Result<std::string, PayloadError>> read_to_end(BodyStream& body,
                                                                      std::size_t limit) {
  std::string out;
  while (true) {
    BodyItem item = co_await body.next();
    if (!item) co_return out;
    if (!*item) co_return Err(std::move(*item).error());
    // Checked before appending: with limit 10 and 8 bytes held, 2 more pass, 3 fail.
    if (out.size() + (*item)->size() > limit) co_return Err(PayloadError("payload too large"));
    out += (*item)->view();
  }
}

}  // namespace vex::http
