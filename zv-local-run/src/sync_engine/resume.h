// What happens after a file channel closes: the close-code rules, the back-off table, the
// resume cursor the runner confirms, and the back-off while a cloud copy is being attached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/value.h"

namespace sync_engine {

enum class CloseKind : std::uint8_t { ComputerNotRunning, FolderGone, ProjectGone, ChannelClosed };

// "computer_not_running", "folder_gone", "project_gone", "channel_closed".
std::string_view close_word(CloseKind kind);

struct Reconnect {
  std::chrono::milliseconds delay{0};
  friend bool operator==(const Reconnect&, const Reconnect&) = default;
};
struct Fail {
  CloseKind kind;
  friend bool operator==(const Fail&, const Fail&) = default;
};
using CloseVerdict = std::variant<Reconnect, Fail>;

namespace resume {
// 500 ms shifted left by min(n, 16), capped at 2 s.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt);
}  // namespace resume

struct ResumeState {
  std::optional<std::string> cursor;  // decimal digits without leading zeros
  std::uint32_t attempt = 0;

  static ResumeState make(std::optional<std::string> cursor);
  CloseVerdict on_close(std::uint16_t code);
  // Every inbound text frame: a welcome resets the back-off, acks and welcomes offer cursors,
  // "cursor_expired" drops the cursor. Never fails.
  void on_frame(std::string_view text);
  // The same for a frame parsed already.
  void on_parsed_frame(const json::Value& frame);

 private:
  void offer(const std::string& value);
};

struct AttachWait {
  std::chrono::milliseconds base;
  std::chrono::milliseconds max;
  std::chrono::milliseconds budget;
  // min(base * 2^min(n, 16), max), without overflow.
  std::chrono::milliseconds delay(std::uint32_t attempt) const;
};

}  // namespace sync_engine
