// The two ways an MCP stream reaches its server: a local program spoken to as JSON lines over
// its pipes, and a streamable-HTTP endpoint posted one message at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/mcp/mcp_error.h"
#include "local_exec/mcp/stream.h"
#include "local_exec/mcp/vars.h"
#include "local_exec/mcp_open.h"

namespace local_exec {
class McpHost;
}

namespace mcp {

// Starts the program in a process group of its own with the environment composed from the
// process variables, the policy's overrides and the configuration's (expanded) "env", and the
// three tasks that serve its pipes.
std::expected<std::shared_ptr<Stream>, local_exec::McpError> start_stdio(std::shared_ptr<local_exec::McpHost> host,
                                                                        const std::string& stream_id,
                                                                        std::uint64_t gen,
                                                                        const local_exec::McpConfig& config,
                                                                        const Vars& process_vars);

// The program's environment, later steps winning: the process variables, the policy's
// overrides (expanded against the process variables), the configuration's "env".
Vars program_env(const Vars& process_vars, const std::map<std::string, std::string>& overrides,
                 const local_exec::McpConfig& config);
// Where the program runs: its "HOME" when that names a folder; else the helper's own folder.
std::optional<std::filesystem::path> program_dir(const Vars& env);

// Checks the address and builds the stream's client; nothing is sent yet.
std::expected<std::shared_ptr<Stream>, local_exec::McpError> start_http(std::uint64_t gen,
                                                                       const local_exec::McpConfig& config);

// Posts one cloud message to an HTTP stream's server in a task of its own and forwards what
// comes back.
void spawn_exchange(std::shared_ptr<local_exec::McpHost> host, std::string stream_id, std::shared_ptr<Stream> stream,
                    json::Value message);

// The lines of an event-stream body as its pieces arrive: the data of each complete event that
// parses as JSON is handed on; a character split between two pieces is decoded whole.
class EventStreamReader {
 public:
  // Neither a line nor an event's data may grow past `limit` bytes.
  explicit EventStreamReader(std::size_t limit = std::string::npos) : limit_(limit) {}
  // False once a line or an event passed the limit: nothing more is taken then.
  bool feed(std::string_view piece, std::vector<json::Value>& out);
  // The end of the body: the event being collected, if any; a last line without "\n" is lost.
  std::optional<json::Value> finish();

 private:
  void line(std::string_view text, std::vector<json::Value>& out);

  std::size_t limit_;
  bool overrun_ = false;
  std::string pending_;  // the bytes of a character not yet whole
  std::string buffer_;   // text not yet split into lines
  std::string data_;
};

}  // namespace mcp
