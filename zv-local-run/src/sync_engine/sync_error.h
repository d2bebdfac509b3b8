// The failure of a sync run, with the short reason text that logs and events carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sync/too_large.h"

namespace sync_engine {

struct SyncError {
  enum class Kind : std::uint8_t {
    Cancelled,
    Timeout,      // text: the time-out's word
    OpenChannel,  // text: the server's refusal code
    Closed,       // text: the close kind's word
    Runner,       // text: the runner's error code
    FilterMismatch,
    Protocol,  // text: what was wrong
    LocalIo,   // text: what failed on this computer
    ReconnectExhausted,
    TooManyRounds,
    ProjectTooLarge,  // too_large: the report
  };
  Kind kind = Kind::LocalIo;
  std::string text;
  std::optional<TooLarge> too_large;

  static SyncError local_io(std::string text) { return SyncError{Kind::LocalIo, std::move(text), std::nullopt}; }
  static SyncError protocol(std::string text) { return SyncError{Kind::Protocol, std::move(text), std::nullopt}; }

  // "cancelled", the time-out word, "open_channel:" and the code, the close word, the
  // runner's code ("unknown" when empty), "filter_mismatch", "protocol", "local_io",
  // "reconnect_exhausted", "too_many_rounds", "project_too_large".
  std::string reason() const;
};

}  // namespace sync_engine
