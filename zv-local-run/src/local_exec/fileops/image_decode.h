// Turning an image file's bytes into what an image read sends: the bytes as they are when
// small, else decoded under the pixel and memory limits, shrunk and re-encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "local_exec/exec/op_error.h"
#include "local_exec/fileops/decode_budget.h"

namespace read_image {

enum class Format { Png, Jpeg, Gif, Webp };

std::string_view mime_type(Format f);

struct ImageLimits {
  std::uint64_t inline_max = 5'242'880;
  std::uint64_t output_max = 5'242'880;
  std::uint64_t decode_max_alloc = 536'870'912;
  std::uint32_t max_edge = 2'000;
  std::uint32_t max_dimension = 20'000;
};

struct PreparedImage {
  std::string bytes;
  std::string mime_type;
  std::uint64_t original_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool resized = false;
};

// Asked now and then during a decode; true ends it (its request timed out or was stopped), and
// what it reserved goes back at once.
using Halt = std::function<bool()>;

// A full decode reserves everything it allocates, resize and encoding included, in `budget`
// (at most `decode_max_alloc` of it) before it starts, waiting its turn for a bounded time.
std::expected<PreparedImage, local_exec::OpError> prepare(std::string bytes, Format format, const ImageLimits& limits,
                                                          DecodeBudget& budget = DecodeBudget::shared(),
                                                          const Halt& halt = {});

}  // namespace read_image
