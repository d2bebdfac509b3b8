// One running Claude Code program of a cloud session, as the harness's process table holds it:
// its working folder, its process group and its published phase.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "rt/watch.h"

namespace claude_code {

struct Phase {
  bool turn_running = false;  // the agent works on a turn
  bool alive = true;          // the process has not been seen to end
  friend bool operator==(const Phase&, const Phase&) = default;
};

class Proc {
 public:
  Proc(std::filesystem::path cwd, std::optional<std::uint32_t> pgid) : cwd_(std::move(cwd)), pgid_(pgid) {}

  const std::filesystem::path& cwd() const { return cwd_; }
  std::optional<std::uint32_t> pgid() const { return pgid_; }
  rt::Watch<Phase>& phase() { return phase_; }

 private:
  std::filesystem::path cwd_;
  std::optional<std::uint32_t> pgid_;
  rt::Watch<Phase> phase_;
};

}  // namespace claude_code
