// The binary frames a peer sends, built byte by byte for tests: a data frame of the file
// channel and a frame of a multiplexed stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Four bytes, most significant first.
std::string be32(std::uint32_t v);

// A data frame: the header's length (32-bit big-endian), the header, then the bytes.
std::string data_frame_with_header(std::string_view header, std::string_view bytes = {});
// The same with the header {"id", "offset"}.
std::string data_frame(std::string_view id, std::uint64_t offset, std::string_view bytes);

// A stream frame: the stream id (32-bit big-endian), the type, the flags, two zero bytes, then
// the payload.
std::string mux_frame(std::uint32_t id, std::uint8_t type, std::uint8_t flags, std::string_view payload = {});

}  // namespace testing_support
