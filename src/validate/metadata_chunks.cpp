/*
 * Picks a filter by the file's leading bytes, gives it the buffer and passes its result back,
 * empty or not.
 */
#include "validate/metadata_chunks.h"

#include <string_view>

#include "discover/iso_boxes.h"
#include "discover/png_chunks.h"

namespace vex::validate {

std::optional<Bytes> keep_picture_blocks(Bytes bytes) {
  const std::string_view b = bytes.view();
  if (b.starts_with("GIF8")) return keep_gif_image_blocks(std::move(bytes));
  // The length test comes first because substr throws when it starts past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
    return keep_webp_image_chunks(std::move(bytes));
  if (b.starts_with(discover::kPngSignature)) return keep_png_image_chunks(std::move(bytes), true);
  if (discover::avif_brand(b)) return keep_avif_picture(std::move(bytes));
  return bytes;
}

}  // namespace vex::validate
