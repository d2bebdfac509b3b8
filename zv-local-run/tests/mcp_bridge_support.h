// The cloud's side of a session's MCP host for tests: a resolver that records bridge events,
// the outbound frames as the channel would send them, and small MCP server programs.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_paths.h"
#include "fake_program.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/mcp/host.h"
#include "rt/runtime.h"

namespace mcp_test {

using namespace std::chrono_literals;

class FakeResolver : public local_exec::McpResolver {
 public:
  bool enabled = true;
  std::map<std::string, std::string> overrides;
  std::expected<local_exec::McpConfig, local_exec::McpError> config =
      std::unexpected(local_exec::McpError{"item_unavailable", "gone"});

  bool exec_enabled() override { return enabled; }
  std::map<std::string, std::string> env_overrides() override { return overrides; }
  std::expected<local_exec::McpConfig, local_exec::McpError> local_config(const std::string& source,
                                                                           const std::string& item_id,
                                                                           const std::string& root,
                                                                           const std::optional<std::filesystem::path>& project) override {
    std::lock_guard lock(m_);
    asked_.push_back(source + " " + item_id + " " + root);
    projects_.push_back(project);
    return config;
  }
  void report(local_exec::McpBridgeEvent event) override {
    std::lock_guard lock(m_);
    events_.push_back(json::to_string(event.serialize()));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
  std::vector<std::string> asked_;
  std::vector<std::optional<std::filesystem::path>> projects_;

 public:
  // The session projects that the asks named, in order.
  std::vector<std::optional<std::filesystem::path>> projects() {
    std::lock_guard lock(m_);
    return projects_;
  }
};

// A session's side of the programs it runs: records what it was asked and refuses the command
// lines that hold `refuse`.
class FakeGuard : public local_exec::McpSessionGuard {
 public:
  std::string refuse = "\x01never";
  std::optional<std::filesystem::path> project;

  std::optional<local_exec::OpError> check(const exec::ProgramLine& program, const std::string&,
                                           const std::filesystem::path& cwd) override {
    note("check " + program.text + " in " + cwd.string());
    if (program.text.find(refuse) != std::string::npos) return local_exec::OpError{"path_denied", "refused: " + refuse};
    return std::nullopt;
  }
  std::function<void(std::optional<std::int64_t>)> started(const std::string& id, const std::string& command,
                                                           const std::filesystem::path&) override {
    note("started " + id + " " + command);
    return [this, id](std::optional<std::int64_t> code) {
      note("ended " + id + " " + (code ? std::to_string(*code) : std::string("-")));
    };
  }
  void refused(const std::string& id, const std::string& command) override { note("refused " + id + " " + command); }
  std::optional<std::filesystem::path> project_folder() override { return project; }

  std::vector<std::string> notes() {
    std::lock_guard lock(m_);
    return notes_;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(m_);
    notes_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> notes_;
};

// The frames the host queued for the channel, in order.
class Outbox {
 public:
  explicit Outbox(rt::Receiver<std::string> rx) : st_(std::make_shared<State>()) {
    rt::spawn(pump(std::move(rx), st_));
  }
  // The next frame not yet taken, or "" when none came within the limit.
  std::string next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(st_->m);
    if (!st_->cv.wait_for(lock, limit, [&] { return !st_->frames.empty(); })) return "";
    std::string f = std::move(st_->frames.front());
    st_->frames.pop_front();
    return f;
  }
  // The "message" of the next frame; null when there is none.
  json::Value next_message(std::chrono::milliseconds limit = 10s) {
    auto v = json::parse(next(limit));
    const json::Value* m = v ? v->find("message") : nullptr;
    return m ? *m : json::Value();
  }
  std::size_t waiting() {
    std::lock_guard lock(st_->m);
    return st_->frames.size();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> frames;
  };
  static boost::asio::awaitable<void> pump(rt::Receiver<std::string> rx, std::shared_ptr<State> st) {
    for (;;) {
      auto pop = rx.pop();
      auto f = co_await std::move(pop);
      if (!f) break;
      std::lock_guard lock(st->m);
      st->frames.push_back(std::move(*f));
      st->cv.notify_all();
    }
  }
  std::shared_ptr<State> st_;
};

// No process that this test program started is left (every one ended and was reaped).
inline bool no_children() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    std::string pids;
    if (std::getline(in, pids) && pids.find_first_not_of(' ') != std::string::npos) return false;
  }
  return true;
}

inline std::string json_text(const std::string& s) {
  std::string out;
  json::write_string(s, out);
  return out;
}

// An "mcp_open" of a shared stdio server.
inline std::string open_stdio(const std::string& id, const std::string& command,
                              const std::vector<std::string>& args = {}, const std::string& extra = "") {
  std::string a;
  for (const auto& s : args) a += (a.empty() ? "" : ",") + json_text(s);
  return R"({"type":"mcp_open","stream_id":)" + json_text(id) + R"(,"source":"shared","name":"srv","mcp":{"transport":"stdio","command":)" +
         json_text(command) + R"(,"args":[)" + a + "]" + extra + "}}";
}

inline std::string message(const std::string& id, const std::string& msg) {
  return R"({"type":"mcp_message","stream_id":)" + json_text(id) + R"(,"message":)" + msg + "}";
}

inline std::string everything_dir() {
  return testing_support::peers_dir() + "/node_modules/@modelcontextprotocol/server-everything/dist";
}

}  // namespace mcp_test
