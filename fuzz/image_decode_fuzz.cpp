// Image decoding on arbitrary bytes: the first byte picks the format, the rest is the file,
// decoded in full (nothing travels as it is) under small pixel and memory bounds, then only
// read for its dimensions. Any crash, hang or sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <string>

#include "local_exec/fileops/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static read_image::DecodeBudget budget(64u << 20);
  const auto format = static_cast<read_image::Format>(data[0] % 4);
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  read_image::ImageLimits full;
  full.inline_max = 0;
  full.decode_max_alloc = 64u << 20;
  full.max_dimension = 4096;
  full.max_edge = 64;
  (void)read_image::prepare(bytes, format, full, budget);
  read_image::ImageLimits header;
  header.inline_max = SIZE_MAX;
  (void)read_image::prepare(bytes, format, header, budget);
  return 0;
}
