// Keeps each frame the exec channel sends within the size the server said it takes, so that an
// answer too large for it never costs the connection and the other requests of the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace channel {

// The message of the failure that stands in for a result longer than the peer takes.
inline constexpr std::string_view kResultOverFrameLimit = "结果超过单帧上限，无法发送";

// The text to send in place of `text` so that it holds at most `max_bytes`: the text itself when
// it fits; a file listing that keeps its first names and says it is "truncated"; for any other
// result, a "too_large" failure of the same request; nothing when no form fits (a frame that
// answers no request, or one whose request id alone is too long), which is then dropped with a
// warning. Parses only texts over the bound, which may be large: run it off the event loop.
std::optional<std::string> fit_frame(std::string text, std::uint64_t max_bytes);

}  // namespace channel
