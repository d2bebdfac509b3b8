// The daily plain-text log of exec channels, local exec sessions and the process lifecycle:
// one "local-exec-YYYY-MM-DD.log" file per local day in the logs folder, kept for 7 days.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>

namespace channel {

// Appends "HH:MM:SS.mmm session=… event=… detail" to today's file. Writes nothing without a
// folder; every failure is swallowed. Safe to call from any thread.
void log_event(const std::optional<std::filesystem::path>& dir, std::string_view session,
               std::string_view event, std::string_view detail);

// The log callback the parts of one channel share: (event, detail) into the log of `dir`
// under `session`.
using SessionLog = std::function<void(std::string_view event, std::string_view detail)>;
SessionLog session_log(std::optional<std::filesystem::path> dir, std::string session);

// Deletes the day files dated before (today − days). Never fails.
void prune_logs(const std::filesystem::path& dir, int days);

}  // namespace channel
