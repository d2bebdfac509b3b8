// Start claims of the sessions the service starts on its own (from a discovery listing, or
// once a folder was chosen): one start per session at a time, the newest later start queued
// behind it, and a close asked for meanwhile applied when the running start ends.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop {

struct MachineJob {
  std::vector<std::string> roles;
  std::optional<std::string> project_id;
  std::optional<std::string> cwd_hint;
  bool restart = false;
};
struct ExecJob {
  bool restart = false;
};
// A machine-level channel (dispatch or MCP only), or the session's own exec channel.
using StartJob = std::variant<MachineJob, ExecJob>;

bool restarts(const StartJob& job);

struct Finish {
  enum class Kind { Done, Next, Cancelled } kind = Kind::Done;
  std::optional<StartJob> next;
  std::string reason;  // of a cancel
};

class Starts {
 public:
  // True: no start of the session ran, the caller now holds the claim and runs the job itself.
  // False: the job is queued behind the running start (replacing an earlier queued one) and a
  // pending close is dropped.
  bool claim(const std::string& session_id, const StartJob& job);
  // While a start runs: drops its queued job and marks the close.
  void cancel(const std::string& session_id, const std::string& reason);
  // The runner's step after each job; releases the claim unless a job was queued.
  Finish finish(const std::string& session_id);

 private:
  struct Pending {
    std::optional<StartJob> job;
    std::optional<std::string> cancel;
  };
  std::mutex m_;
  std::map<std::string, Pending> pending_;
};

// The listed roles reduced to "dispatch", "exec" and "mcp", sorted and unique; ["exec"] when
// none of them is listed.
std::vector<std::string> roles_of(const std::vector<std::string>& listed);

}  // namespace desktop
