// What the WebP decoder will allocate for a lossless image stream, read from the stream before
// the decoder is given it: the stream names how many prefix-code groups the decoder builds
// tables for (up to 65,536 of about 20 KB each), which the image's size alone does not tell.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace read_image {

// A WebP file's lossless streams: the image's own (starting with its five-byte header) and
// the alpha plane's of a lossy image (no header; the image's size). Either may be absent.
struct WebpLossless {
  std::string_view image;
  std::string_view alpha;
};

// Finds the streams in a WebP file; nullopt when the container is broken.
std::optional<WebpLossless> webp_lossless_streams(std::string_view file);

enum class WalkFail { Broken, Stopped };

// Bytes the decoder keeps for the stream beyond its pixel buffer: the prefix-code tables and
// groups of the main image, the transforms' images and the group map. A stream with its header
// must name the size given (unless that is 0 × 0). `halt` is asked now and then and ends the
// walk when it answers true.
std::expected<std::uint64_t, WalkFail> lossless_stream_bytes(std::string_view stream, bool with_header,
                                                             std::uint32_t width, std::uint32_t height,
                                                             const std::function<bool()>& halt);

// The most the walk itself holds at once for an image of that size.
std::uint64_t lossless_walk_bytes(std::uint32_t width, std::uint32_t height);

}  // namespace read_image
