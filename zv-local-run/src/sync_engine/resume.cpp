// Close-code rules, back-off delays and cursor bookkeeping of the file channel.

#include "sync_engine/resume.h"

#include <algorithm>
#include <limits>

#include "json/members.h"
#include "json/parse.h"

namespace sync_engine {

// Decides what follows when a channel closes and keeps the cursor to resume from. on_close turns a
// close code into a verdict, while on_frame parses a text frame and on_parsed_frame applies it,
// passing cursors to offer, which only moves forward. The two sides meet in the attempt counter:
// closes without a rule of their own raise it, a welcome clears it.
std::string_view close_word(CloseKind kind) {
  switch (kind) {
    case CloseKind::ComputerNotRunning:
      return "computer_not_running";
    case CloseKind::FolderGone:
      return "folder_gone";
    case CloseKind::ProjectGone:
      return "project_gone";
    case CloseKind::ChannelClosed:
      return "channel_closed";
  }
  return "channel_closed";
}

namespace resume {
std::chrono::milliseconds backoff_delay(std::uint32_t attempt) {
  // Attempts 0, 1 and 2 give 500, 1000 and 2000 ms; later ones stay at 2000. Capping the shift
  // keeps it below the width of the type.
  const std::uint64_t ms = std::uint64_t{500} << std::min<std::uint32_t>(attempt, 16);
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 2000));
}
}  // namespace resume

ResumeState ResumeState::make(std::optional<std::string> cursor) {
  ResumeState s;
  if (cursor && !cursor->empty()) s.cursor = std::move(cursor);
  return s;
}

CloseVerdict ResumeState::on_close(std::uint16_t code) {
  switch (code) {
    case 1000:
      return Fail{CloseKind::ChannelClosed};
    case 1001:
    case 1013:
    case 4401:
      // Reconnects without delay and leaves attempt as it is.
      return Reconnect{};
    case 4404:
      return Fail{CloseKind::FolderGone};
    case 4409:
      return Fail{CloseKind::ComputerNotRunning};
    case 4410:
      return Fail{CloseKind::ProjectGone};
    default:
      break;
  }
  const auto delay = resume::backoff_delay(attempt);
  // Stops at the largest value, since wrapping to 0 would restart the short delays.
  if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
  return Reconnect{delay};
}

void ResumeState::offer(const std::string& value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  const std::size_t nz = value.find_first_not_of('0');
  const std::string trimmed = nz == std::string::npos ? "0" : value.substr(nz);
  if (cursor) {
    // Compares decimal strings as numbers of any length: "10" beats "9" by length, "12" beats "11"
    // by text. Leading zeros on either side would break this.
    const bool greater = trimmed.size() != cursor->size() ? trimmed.size() > cursor->size() : trimmed > *cursor;
    if (!greater) return;
  }
  cursor = trimmed;
}

void ResumeState::on_frame(std::string_view text) {
  if (auto parsed = json::parse(text)) on_parsed_frame(*parsed);
}

void ResumeState::on_parsed_frame(const json::Value& frame) {
  if (!frame.is_object()) return;
  const json::Object& o = frame.as_object();
  const std::string* type = json::string_member(o, "type");
  if (!type) return;
  const std::string& t = *type;
  auto offered = [&]() {
    if (const std::string* c = json::string_member(o, "cursor")) offer(*c);
  };
  if (t == "welcome") {
    attempt = 0;
    // With no cursor held, a welcome's cursor is ignored and the first ack sets one.
    if (cursor) offered();
  } else if (t == "ack") {
    offered();
  } else if (t == "error") {
    if (json::string_or(o, "code") == "cursor_expired") cursor.reset();
  }
}

std::chrono::milliseconds AttachWait::delay(std::uint32_t attempt) const {
  const unsigned shift = std::min<std::uint32_t>(attempt, 16);
  const auto b = static_cast<std::uint64_t>(base.count());
  const std::uint64_t limit = static_cast<std::uint64_t>(max.count());
  // Checked before shifting, because an overflowed product could look smaller than the limit.
  if (b != 0 && b > (std::numeric_limits<std::uint64_t>::max() >> shift)) return max;
  return std::chrono::milliseconds(std::min(b << shift, limit));
}

}  // namespace sync_engine
