// The handoff package: a session bundle's compact JSON in one gzip stream.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "session_format/bundle.h"
#include "session_format/error.h"

namespace zv_session_format::handoff {

// gzip at level 6 of the bundle's JSON, refused when the JSON is over the inline limit.
std::expected<std::string, Error> encode_package(const bundle::SessionBundle& bundle);

// Decompression stops as soon as more than the inline limit has come out.
std::expected<bundle::SessionBundle, Error> decode_package(std::string_view bytes);

}  // namespace zv_session_format::handoff
