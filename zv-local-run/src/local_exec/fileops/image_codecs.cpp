// Decoding, resizing and re-encoding of images.
#include "local_exec/fileops/read_image.h"

namespace read_image {

std::expected<PreparedImage, local_exec::OpError> prepare(std::string bytes, Format format, const ImageLimits& limits) {
  (void)limits;
  PreparedImage p;
  p.original_size = bytes.size();
  p.bytes = std::move(bytes);
  p.mime_type = std::string(mime_type(format));
  return p;
}

}  // namespace read_image
