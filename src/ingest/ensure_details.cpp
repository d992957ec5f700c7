/*
 * Holds the parts of detail generation that need no store type, so the templates call them instead
 * of repeating them.
 */
#include "ingest/ensure_details.h"

namespace vex::ingest::detail {

void details_event(std::string_view prefix, const repo::Identifier& identifier) {
  VEX_EVENT(trace::Level::Debug, kDetailsTarget, "{}{:?}", prefix, identifier);
}

Details dummy_png_details() { return Details::danger_dummy(InternalFormat::image(ImageFormat::Png)); }

}  // namespace vex::ingest::detail
