// Finding the coding agents installed on this computer: where programs are searched, how a
// version is read from "--version" and how each kind is classified.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "harness/detected.h"
#include "harness/harness_kind.h"
#include "platform/home.h"
#include "proc/child.h"

namespace harness {

struct DetectOptions {
  std::vector<std::filesystem::path> search_dirs;  // first match wins
  std::chrono::milliseconds timeout{15'000};       // for reading one probe's output
  platform::EnvSource env;

  // The search directories are computed once, here.
  static DetectOptions create(platform::EnvSource env);
};

namespace detect {

using Version = std::array<std::uint64_t, 3>;

// "PATH" in order (empty entries kept), six folders below "HOME" when it is set, then
// "/opt/homebrew/bin" and "/usr/local/bin"; duplicates dropped, first one kept.
std::vector<std::filesystem::path> default_search_dirs(const platform::EnvSource& env);

// The first dir/name that is a regular file (links followed) with an execute bit, as joined.
std::optional<std::filesystem::path> find_executable(const std::vector<std::filesystem::path>& dirs,
                                                     std::string_view name);

// The first word of the form N.N.N... (a leading "v" and brackets cut off).
std::optional<Version> parse_version(std::string_view text);
std::string format_version(const Version& v);

// Starts the command, retrying while the program file is busy.
boost::asio::awaitable<std::expected<proc::Child, std::error_code>> spawn_retrying(proc::Command command);

// What the child prints, bounded by `limit`: reading stops past 4,095 bytes, at end of file or,
// once the child exited, when the rest does not come within 100 ms. Nothing when the limit ran
// out first.
boost::asio::awaitable<std::optional<std::string>> read_probe_output(proc::Child& child, proc::ReadPipe& out,
                                                                     std::chrono::milliseconds limit);

// SIGKILL to the child's group, then up to 1 s for the child to end.
boost::asio::awaitable<void> end_probe(proc::Child& child);

// One kind: found or not, its version from "--version", and its status. Never fails.
boost::asio::awaitable<Detected> detect_one(const DetectOptions& options, HarnessKind kind);

// All six kinds probed at once, in kind order.
boost::asio::awaitable<std::vector<Detected>> detect_all(const DetectOptions& options);

}  // namespace detect
}  // namespace harness
