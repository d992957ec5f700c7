// What is left of an AVIF once everything that decides none of its pixels is gone. ExifTool's
// "-all=" leaves what it cannot rewrite or never reads (Exif and XMP items in the meta box's
// own data, boxes of no known kind, a second picture, tracks beside the picture's), so the
// file is rebuilt from a whitelist, by the service's own box reader, before any tool reads it.
#pragma once

#include <optional>

#include "core/bytes.h"

namespace vex::validate {

// An AVIF (branded "avif" or "avis") keeps its "ftyp" (known brands only, no minor version),
// and in its "meta" box the handler (its name empty), the primary item and the items it needs
// (a grid's tiles, its alpha image and that one's tiles), their locations, the references
// between them ("dimg", "auxl", "prem"), the properties that decide pixels ("ispe", "pixi",
// "av1C" with its sequence headers only, "colr" of code points, "auxC" of alpha, "irot",
// "imir", "clap", and the layered image's "a1op", "a1lx", "lsel"), item names empty. A
// sequence keeps, in its movie box, the first AV1 picture track and the alpha track that
// refers to it, each with its timing and sample tables, the handler names empty, the
// compressor names blank, and no user data, metadata or colour profile; every other track
// goes. The media data holds only the bytes the kept items and samples are read from, and
// nothing else is kept. None when the boxes do not add up, a table does not read, the primary
// item is no AV1 image or grid, a kept track has a sample entry other than AV1's, or the file
// is fragmented.
std::optional<Bytes> keep_avif_picture(Bytes bytes);

}  // namespace vex::validate
