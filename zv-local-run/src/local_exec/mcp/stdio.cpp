// MCP servers that run as local programs: the start (environment, command line, working
// directory, process group) and the three tasks that serve the program's pipes.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "json/object_builder.h"
#include "json/parse.h"
#include "local_exec/mcp/host.h"
#include "local_exec/mcp/transports.h"
#include "logging/log.h"
#include "proc/child.h"
#include "proc/lifetimes.h"
#include "proc/line_reader.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "unicode/text.h"

namespace mcp {

namespace {

namespace fs = std::filesystem;
using local_exec::McpError;

// The failure's kind in the words the cloud user sees ("entity not found").
std::string kind_words(const std::error_code& ec) {
  switch (ec.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ETXTBSY: return "executable file busy";
    case E2BIG: return "argument list too long";
    case ENOMEM: return "out of memory";
    default: return ec.message();
  }
}

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name without a slash is looked up in the program's own PATH.
std::expected<fs::path, std::error_code> find_program(const std::string& command, const Vars& env) {
  if (command.find('/') != std::string::npos) return fs::path(command);
  auto path = env.find("PATH");
  if (path == env.end()) return std::unexpected(std::error_code(ENOENT, std::generic_category()));
  int failure = ENOENT;
  std::string_view dirs = path->second;
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (executable_file(candidate)) return fs::path(candidate);
    if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(std::error_code(failure, std::generic_category()));
}

boost::asio::awaitable<void> write_input(rt::Receiver<std::string> lines, std::unique_ptr<proc::WritePipe> pipe,
                                        std::shared_ptr<std::atomic<std::size_t>> backlog) {
  for (;;) {
    auto pop = lines.pop();
    std::optional<std::string> line = co_await std::move(pop);
    if (!line) break;
    backlog->fetch_sub(line->size());
    line->push_back('\n');
    // Lines that queued up meanwhile go in the same write.
    while (line->size() < 256 * 1024) {
      auto more = lines.try_pop();
      if (!more) break;
      backlog->fetch_sub(more->size());
      line->append(*more);
      line->push_back('\n');
    }
    auto write = pipe->write_all(*line);
    auto written = co_await std::move(write);
    if (!written) break;
  }
  pipe->close();
}

boost::asio::awaitable<void> drain_errors(std::unique_ptr<proc::ReadPipe> pipe) {
  std::string buf(8192, '\0');
  for (;;) {
    auto read = pipe->read_some(buf.data(), buf.size());
    auto got = co_await std::move(read);
    if (!got || *got == 0) break;
  }
}

// Waits for the program's end (its keeper's, which ends after whatever the program left). The
// keeper's promise holds only while it lives: a program that killed it left its orphans to the
// helper, and they may hold the output open, so they are ended here by their mark before the
// output is read to its end.
boost::asio::awaitable<void> watch_exit(proc::Child child, std::shared_ptr<ProcessLife> life,
                                        std::shared_ptr<rt::OnceCell<proc::ExitStatus>> ended) {
  auto exited = child.exited();
  co_await std::move(exited);
  // The end is marked before the process is reaped, so no closer signals a group id that the
  // system may already have handed to another process.
  life->mark_exited();
  child.owner()->signal(SIGKILL);
  child.owner()->end();
  auto wait = child.wait();
  ended->set(co_await std::move(wait));
}

boost::asio::awaitable<void> read_output(std::shared_ptr<rt::OnceCell<proc::ExitStatus>> ended,
                                         std::unique_ptr<proc::ReadPipe> out,
                                         std::shared_ptr<local_exec::McpHost> host, std::string stream_id,
                                         std::weak_ptr<Stream> mine, std::shared_ptr<ProcessLife> life,
                                         std::shared_ptr<rt::OnceCell<bool>> placed) {
  // Nothing of the stream goes out before its "mcp_opened": the host answers the open only
  // once the stream is in its table.
  auto in_table = placed->wait();
  co_await std::move(in_table);
  {
    // A line longer than a frame could never reach the cloud: the program is stopped before
    // its output fills this computer's memory.
    proc::LineReader lines(*out, host->frame_limit());
    for (;;) {
      auto next = lines.next_line();
      auto line = co_await std::move(next);
      if (!line && line.error() == std::errc::value_too_large) {
        host->end_stream(stream_id, mine,
                         McpError{"too_large", "MCP 程序输出的一行超过单帧上限，已停止该程序"});
        break;
      }
      if (!line || !*line) break;
      std::string& text = **line;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (!unicode::is_utf8(text)) break;
      std::string_view trimmed = unicode::trim(text);
      if (trimmed.empty()) continue;
      auto value = json::parse(trimmed);
      if (!value) {
        logging::debug("local_exec", "mcp stdout non-json line skipped", {});
        continue;
      }
      // While the cloud is behind, the program's output waits in its own pipe, and the program
      // with it.
      auto pushing = host->push(json::ObjectBuilder(3)
                                    .add("type", "mcp_message")
                                    .add("stream_id", stream_id)
                                    .add("message", std::move(*value))
                                    .take());
      co_await std::move(pushing);
    }
  }
  out.reset();
  auto waiting = ended->wait();
  proc::ExitStatus status = *co_await std::move(waiting);
  std::optional<std::int64_t> code;
  if (auto c = status.code()) code = *c;
  life->report_exit(code);
  if (!host->remove_if_same(stream_id, mine)) co_return;
  json::ObjectBuilder close(4);
  close.add("type", "mcp_close").add("stream_id", stream_id).add("reason", "process_exited");
  if (auto code = status.code()) close.add("exit_code", *code);
  host->send(close.take());
}

}  // namespace

Vars program_env(const Vars& process_vars, const std::map<std::string, std::string>& overrides,
                 const local_exec::McpConfig& config) {
  Vars env = process_vars;
  for (const auto& [name, value] : overrides) env[name] = expand_vars(value, process_vars, false).value_or(std::string());
  for (const auto& [name, value] : config.env) env[name] = value;
  return env;
}

std::optional<std::filesystem::path> program_dir(const Vars& env) {
  auto home = env.find("HOME");
  std::error_code ec;
  if (home == env.end() || home->second.empty() || !fs::is_directory(home->second, ec)) return std::nullopt;
  return fs::path(home->second);
}

std::expected<std::shared_ptr<Stream>, McpError> start_stdio(std::shared_ptr<local_exec::McpHost> host,
                                                             const std::string& stream_id, std::uint64_t gen,
                                                             const local_exec::McpConfig& config,
                                                             const Vars& process_vars) {
  if (!config.command || config.command->empty()) return std::unexpected(McpError{"start_failed", "MCP 配置缺少 command"});
  Vars env = program_env(process_vars, host->resolver().env_overrides(), config);

  auto failed = [](const std::error_code& ec) {
    return std::unexpected(McpError{"start_failed", "启动 MCP 进程失败：" + kind_words(ec)});
  };
  auto program = find_program(*config.command, env);
  if (!program) return failed(program.error());
  proc::Command cmd;
  cmd.program = *program;
  cmd.args = config.args;
  cmd.env_clear = true;
  cmd.env_set.assign(env.begin(), env.end());
  if (auto dir = program_dir(env)) cmd.cwd = *dir;
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  cmd.new_group = true;
  // Nothing the program starts may outlive it, whatever leaves its group or session.
  cmd.reap_descendants = true;
  auto child = proc::Child::spawn(cmd);
  if (!child) return failed(child.error());

  auto [tx, rx] = rt::channel<std::string>();
  auto stream = std::make_shared<Stream>();
  stream->gen = gen;
  stream->process = std::make_unique<ProcessStream>();
  stream->process->pid = static_cast<std::uint32_t>(child->pid());
  stream->process->input = std::move(tx);
  stream->process->life = std::make_shared<ProcessLife>(child->pid());

  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  rt::spawn(write_input(std::move(rx), std::move(in), stream->process->backlog));
  rt::spawn(drain_errors(std::move(err)));
  auto ended = std::make_shared<rt::OnceCell<proc::ExitStatus>>();
  rt::spawn(watch_exit(std::move(*child), stream->process->life, ended));
  rt::spawn(read_output(std::move(ended), std::move(out), std::move(host), stream_id, stream,
                        stream->process->life, stream->process->placed));
  return stream;
}

}  // namespace mcp
