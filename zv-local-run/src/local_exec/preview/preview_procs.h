// The process and port questions that the preview restarter asks: listening sockets of this
// user's processes (from lsof), working directories and parents (from /proc), group liveness.
// Every call blocks: run them on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace local_exec {

struct Listener {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Listener&, const Listener&) = default;
};

class ProcProbe {
 public:
  virtual ~ProcProbe() = default;
  virtual std::vector<Listener> listeners() = 0;
  virtual std::optional<std::string> cwd(std::uint32_t pid) = 0;
  virtual std::optional<std::uint32_t> parent(std::uint32_t pid) = 0;
  virtual bool listening(std::uint16_t port) = 0;
  virtual bool group_alive(std::int32_t pgid) = 0;
};

class OsProbe final : public ProcProbe {
 public:
  std::vector<Listener> listeners() override;
  std::optional<std::string> cwd(std::uint32_t pid) override;
  std::optional<std::uint32_t> parent(std::uint32_t pid) override;
  bool listening(std::uint16_t port) override;
  bool group_alive(std::int32_t pgid) override;
};

}  // namespace local_exec

namespace preview_procs {

// lsof's standard output, or nothing (not found, not started, over 5 s).
std::optional<std::string> lsof(const std::vector<std::string>& args);
std::vector<local_exec::Listener> parse_lsof(const std::string& text);

}  // namespace preview_procs
