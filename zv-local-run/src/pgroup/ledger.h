// The process-group ledger: every command group a cloud session starts is recorded in this
// helper run's directory beside the run's owner mark, so that the next run can end what a
// crashed run left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace pgroup {

struct IoError {
  std::error_code code;
  std::string message;
};

class Ledger {
 public:
  // Creates this run's directory under `root` ("{pid}-{start}" and "-{n}" for later opens in
  // the same process) and holds its ".lock".
  static std::expected<Ledger, IoError> open(const std::filesystem::path& root);
  Ledger(Ledger&&) noexcept;
  Ledger& operator=(Ledger&&) noexcept;
  ~Ledger();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::optional<std::string>& boot() const { return boot_; }

  // Records the group led by `pgid`; the record's path, which the caller removes once the
  // leader was waited for. Nothing when the leader's start time cannot be read or the write
  // fails.
  std::optional<std::filesystem::path> track(std::uint32_t pgid) const;
  // Ends what runs that are gone left running, each process proven theirs by the mark it
  // carries (the run's "mark" file names it, with the boot it was made in), removes those
  // runs' directories and returns how many process groups were sent SIGTERM.
  std::size_t reap_others(std::chrono::milliseconds grace) const;

  // For tests: a ledger that reads this boot identity instead of the system's (none: unknown).
  void set_boot_for_tests(std::optional<std::string> boot) { boot_ = std::move(boot); }

 private:
  Ledger() = default;
  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::optional<std::string> boot_;
  int lock_ = -1;
};

// The lock of a run directory: the open, exclusively locked ".lock", or -1.
int lock_dir(const std::filesystem::path& dir);

// A process's start time, "seconds.micro" since boot (from /proc/<pid>/stat).
std::optional<std::string> start_time(std::uint32_t pid);
// This boot's identity (/proc/sys/kernel/random/boot_id).
std::optional<std::string> boot_identity();

// The process-wide ledger: installed once; later calls succeed without opening anything.
std::expected<void, IoError> install(const std::filesystem::path& root);
const Ledger* installed();
std::size_t reap_others(std::chrono::milliseconds grace);

// The record file of a tracked group, removed when the owner is destroyed.
class Tracked {
 public:
  Tracked() = default;
  explicit Tracked(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  Tracked(Tracked&& o) noexcept : path_(std::move(o.path_)) { o.path_.reset(); }
  Tracked& operator=(Tracked&& o) noexcept;
  ~Tracked() { remove(); }
  void remove();

 private:
  std::optional<std::filesystem::path> path_;
};

// Ledger::track on the installed ledger, when there is one.
Tracked track(std::uint32_t pgid);

}  // namespace pgroup
