// Where an operation sends its output items: (stream name, text) pairs such as the base64
// chunks of "archive" and "image". Sending never blocks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace local_exec {

using OutputSink = std::function<void(std::string_view stream, std::string text)>;

}  // namespace local_exec
