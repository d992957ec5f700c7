// Answer bodies as text for error messages: the decoding by the charset of the content type
// and the scrubbing of presigned-URL secrets that S3 echoes in its error documents.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vex::store::s3 {

// The most of an error body that is read and kept; the rest is not read (the connection is
// closed instead).
inline constexpr std::size_t kErrorBodyCap = 8 * 1024;
// The most of a CreateMultipartUpload answer that is read.
inline constexpr std::size_t kCreateBodyCap = 1024 * 1024;

// Decodes `bytes` by the charset parameter of `content_type` (a visible-ASCII MIME type),
// UTF-8 when there is none or it names no known encoding. A UTF-8, UTF-16BE or UTF-16LE
// byte-order mark overrides the label and is dropped; malformed sequences become U+FFFD.
// Known labels: those of UTF-8, UTF-16BE, UTF-16LE and windows-1252 (which the Encoding
// Standard also gives latin1, ascii and their aliases); other legacy encodings are read as
// UTF-8, which only changes how the error text looks.
std::string decode_body(std::optional<std::string_view> content_type, std::string_view bytes);

// Replaces the values of X-Amz-Security-Token, X-Amz-Signature and X-Amz-Credential (as
// query parameters, plain or percent-encoded) with "REDACTED".
std::string redact_presign_values(std::string text);

}  // namespace vex::store::s3
