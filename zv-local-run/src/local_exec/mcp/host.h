// A session's side of the MCP bridge: opens the MCP streams that the cloud runner asks for on
// the exec channel, routes their messages both ways by stream id, closes them, and reports
// every open to the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "json/value.h"
#include "local_exec/channel/channel_session.h"
#include "local_exec/mcp/mcp_error.h"
#include "local_exec/mcp/resolver.h"
#include "local_exec/mcp/session_guard.h"
#include "local_exec/mcp/stream.h"
#include "local_exec/mcp/vars.h"
#include "local_exec/exec/program_line.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace local_exec {

struct McpHostOptions {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();  // the grace wait after SIGTERM
};

class McpHost : public channel::McpPort, public std::enable_shared_from_this<McpHost> {
 public:
  using Options = McpHostOptions;

  // Without a session guard a program the session chose runs only after the checks that need
  // nothing of a session (the deny rules), unrecorded, and no project item can be opened.
  static std::shared_ptr<McpHost> create(std::string session_id, std::shared_ptr<McpResolver> resolver,
                                         Options options = {}, std::shared_ptr<McpSessionGuard> guard = nullptr);

  // Attaches a connection's outbound queue of JSON texts; answers the new generation (1 first).
  // The frame limit is never below 1,024 bytes.
  std::uint64_t attach(rt::Sender<std::string> queue, std::uint64_t max_frame_bytes, McpTerms terms = {}) override;
  // Releases that generation's attachment and closes its streams; another generation: nothing.
  void detach(std::uint64_t generation) override;
  // One "mcp_open", "mcp_message" or "mcp_close" frame; never waits.
  void on_frame(const json::Value& frame) override;
  // Closes every stream; the attachment stays.
  void close_all() override;

  // For the transports: a frame to the cloud (true when queued), an "mcp_error", and what a
  // server produced (a batch goes out one frame per element).
  bool send(const json::Value& frame);
  // The same for a producer that can wait: waits while the connection's queue is full, so a
  // server that prints without end is read no faster than the cloud takes its frames.
  boost::asio::awaitable<bool> push(json::Value frame);
  // The bytes queued towards the cloud and not yet taken (by the connection's bounded queue).
  std::size_t backlog();
  void send_error(const std::string& stream_id, const McpError& error);
  void forward(const std::string& stream_id, json::Value message);
  // Removes the entry under the id when it is this very stream (which may be gone already).
  bool remove_if_same(const std::string& stream_id, const std::weak_ptr<mcp::Stream>& stream);
  // Closes this very stream as the cloud's close would, and tells the cloud why.
  void end_stream(const std::string& stream_id, const std::weak_ptr<mcp::Stream>& stream, const McpError& why);

  const std::string& session_id() const { return session_id_; }
  McpResolver& resolver() { return *resolver_; }
  std::size_t stream_count() const;
  // The attached connection's frame limit: no line of a program's output longer than it can go out.
  std::size_t frame_limit();

 private:
  McpHost(std::string session_id, std::shared_ptr<McpResolver> resolver, Options options,
          std::shared_ptr<McpSessionGuard> guard);

  // An open whose configuration is chosen and filled in, ready for its transport.
  struct Prepared {
    McpConfig config;
    std::map<std::string, std::string> configured_env;  // before expansion: what is shown
    std::string transport;
    mcp::Vars process;
  };
  // A program of the session's choosing, once it passed its checks and was recorded.
  struct Program {
    exec::ProgramLine checked;  // its `shown` text is what is recorded and shown
    std::string request_id;  // of its exec record
    std::filesystem::path cwd;
    bool recorded = false;
  };

  // The queue and text for a frame within the frame limit (or its shortened answer).
  std::optional<std::pair<std::shared_ptr<const rt::Sender<std::string>>, std::string>> outgoing(
      const json::Value& frame);
  void open(const std::string& stream_id, const json::Value& frame);
  std::expected<Prepared, McpError> prepare(const McpOpen& open);
  void check_program(McpOpen open, std::uint64_t gen, Prepared prepared);
  // The exec record's id of a program (or server) opened under the stream id.
  std::string record_id(const std::string& stream_id);
  void finish_open(const McpOpen& open, std::uint64_t gen, const Prepared& prepared, std::optional<Program> program);
  void fail_open(const McpOpen& open, const McpError& error);
  void message(const std::string& stream_id, const json::Value& frame);
  void close(const std::string& stream_id);
  void close_stream(const std::shared_ptr<mcp::Stream>& stream);
  void report_open(const McpOpen& open, const McpError* error);

  const std::string session_id_;
  const std::shared_ptr<McpResolver> resolver_;
  Options options_;
  const std::shared_ptr<McpSessionGuard> guard_;
  std::atomic<std::uint64_t> attach_counter_{0};
  std::atomic<std::uint64_t> program_counter_{0};

  std::mutex attach_m_;
  std::shared_ptr<const rt::Sender<std::string>> queue_;  // shared with the frames on their way
  std::uint64_t gen_ = 0;
  std::size_t frame_limit_ = 1024;
  McpTerms terms_;

  mutable std::mutex streams_m_;
  std::map<std::string, std::shared_ptr<mcp::Stream>> streams_;
  std::set<std::string> checking_;  // opens whose program is being checked
};

}  // namespace local_exec

namespace mcp {

// The JSON-RPC error's message for an answer that no frame can carry.
inline constexpr char kOverFrameLimit[] = "MCP 返回的内容超过单帧上限，无法转发";

// {"jsonrpc": "2.0", "id", "error": {"code": -32001, "message", "data": {"reason"}}}.
json::Value jsonrpc_error(const json::Value& id, const std::string& reason, const std::string& message);

}  // namespace mcp
