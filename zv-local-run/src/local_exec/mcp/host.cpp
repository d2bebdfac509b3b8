// The session's MCP host: stream table, frame dispatch, variable filling, the frame limit,
// closing with a grace kill, and bridge events.

#include "local_exec/mcp/host.h"

#include <boost/asio/post.hpp>

#include <csignal>
#include <filesystem>

#include "json/object_builder.h"
#include "json/write.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/shell.h"
#include "local_exec/mcp/transports.h"
#include "local_exec/op_runner.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "time/rfc3339.h"

namespace local_exec {

namespace {

constexpr std::size_t kMinFrameLimit = 1024;
constexpr rt::Millis kKillGrace{5000};
// What may wait on the way to one program's input.
constexpr std::size_t kInputBacklog = 8u << 20;

McpError error(std::string code, std::string message) { return McpError{std::move(code), std::move(message)}; }

json::Value opened_frame(const std::string& stream_id) {
  return json::ObjectBuilder(2).add("type", "mcp_opened").add("stream_id", stream_id).take();
}

json::Value message_frame(const std::string& stream_id, json::Value message) {
  return json::ObjectBuilder(3)
      .add("type", "mcp_message")
      .add("stream_id", stream_id)
      .add("message", std::move(message))
      .take();
}

// A JSON-RPC response: an id that is not null, and a result or an error.
const json::Value* response_id(const json::Value& message) {
  const json::Value* id = message.find("id");
  if (!id || id->is_null()) return nullptr;
  if (!message.find("result") && !message.find("error")) return nullptr;
  return id;
}

// What a reference to a name that the variables lack becomes.
enum class Missing {
  Empty,           // nothing
  Fails,           // the end of the expansion, naming it
  FailsIfWithheld  // the end when the name is one withheld from cloud commands, else nothing
};

// Values of one map expanded in key order; the error is the first missing name that fails.
std::expected<void, std::string> expand_all(std::map<std::string, std::string>& values, const mcp::Vars& vars,
                                            Missing missing) {
  const auto fails = [missing](std::string_view name) {
    return missing == Missing::Fails || (missing == Missing::FailsIfWithheld && exec::withheld_name(name));
  };
  for (auto& [name, value] : values) {
    auto done = mcp::expand_vars(value, vars, fails);
    if (!done) return std::unexpected(done.error());
    value = std::move(*done);
  }
  return {};
}

McpError secret_missing(const std::string& name) {
  return error("secret_missing", "MCP 需要的变量 " + name + " 没有下发到这台机器（不在它的密钥白名单里）");
}

// A program's line as a shell would read it back: its environment entries, then the program
// and its arguments. A line that is shown hides the value under a secret-like name.
std::string program_text(const std::map<std::string, std::string>& env, const local_exec::McpConfig& config,
                         bool shown) {
  std::vector<std::string> words;
  for (const auto& [name, value] : env) {
    words.push_back(name + "=" + (shown && exec::withheld_name(name) ? "***" : value));
  }
  words.push_back(*config.command);
  words.insert(words.end(), config.args.begin(), config.args.end());
  return shell::quote_assigned(words, env.size());
}

// What the checks read: the line with every value as the program gets it, and each word; and
// the line as recorded and shown, with the entries as configured.
exec::ProgramLine program_line(const std::map<std::string, std::string>& configured_env,
                               const local_exec::McpConfig& config) {
  exec::ProgramLine line;
  line.text = program_text(config.env, config, false);
  line.shown = program_text(configured_env, config, true);
  line.words.push_back(*config.command);
  line.words.insert(line.words.end(), config.args.begin(), config.args.end());
  for (const auto& [name, value] : config.env) line.words.push_back(value);
  return line;
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// The entry is the record `mine` refers to, even when that record is gone.
bool same_record(const std::shared_ptr<mcp::Stream>& held, const std::weak_ptr<mcp::Stream>& mine) {
  return !held.owner_before(mine) && !mine.owner_before(held);
}

}  // namespace

std::shared_ptr<McpHost> McpHost::create(std::string session_id, std::shared_ptr<McpResolver> resolver,
                                         Options options, std::shared_ptr<McpSessionGuard> guard) {
  return std::shared_ptr<McpHost>(
      new McpHost(std::move(session_id), std::move(resolver), std::move(options), std::move(guard)));
}

McpHost::McpHost(std::string session_id, std::shared_ptr<McpResolver> resolver, Options options,
                 std::shared_ptr<McpSessionGuard> guard)
    : session_id_(std::move(session_id)),
      resolver_(std::move(resolver)),
      options_(std::move(options)),
      guard_(std::move(guard)) {}

std::uint64_t McpHost::attach(rt::Sender<std::string> queue, std::uint64_t max_frame_bytes, McpTerms terms) {
  std::uint64_t gen = attach_counter_.fetch_add(1) + 1;
  std::shared_ptr<const rt::Sender<std::string>> old;
  {
    std::lock_guard lock(attach_m_);
    old = std::exchange(queue_, std::make_shared<const rt::Sender<std::string>>(std::move(queue)));
    gen_ = gen;
    frame_limit_ = static_cast<std::size_t>(std::max<std::uint64_t>(max_frame_bytes, kMinFrameLimit));
    terms_ = std::move(terms);
  }
  return gen;
}

std::size_t McpHost::frame_limit() {
  std::lock_guard lock(attach_m_);
  return frame_limit_;
}

void McpHost::detach(std::uint64_t generation) {
  std::shared_ptr<const rt::Sender<std::string>> old;
  {
    std::lock_guard lock(attach_m_);
    if (!queue_ || gen_ != generation) return;
    old = std::exchange(queue_, nullptr);
  }
  std::lock_guard lock(streams_m_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second->gen == generation) {
      close_stream(it->second);
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

void McpHost::close_all() {
  std::map<std::string, std::shared_ptr<mcp::Stream>> all;
  std::lock_guard lock(streams_m_);
  all.swap(streams_);
  for (auto& [id, stream] : all) close_stream(stream);
}

std::size_t McpHost::stream_count() const {
  std::lock_guard lock(streams_m_);
  return streams_.size();
}

void McpHost::on_frame(const json::Value& frame) {
  const json::Value* id = frame.find("stream_id");
  if (!id || !id->is_string() || id->as_string().empty()) return;
  const json::Value* type = frame.find("type");
  if (!type || !type->is_string()) return;
  const std::string& t = type->as_string();
  if (t == "mcp_open") {
    open(id->as_string(), frame);
  } else if (t == "mcp_message") {
    message(id->as_string(), frame);
  } else if (t == "mcp_close") {
    close(id->as_string());
  }
}

void McpHost::open(const std::string& stream_id, const json::Value& frame) {
  auto read = McpOpen::from_value(frame);
  if (!read) {
    send_error(stream_id, error("start_failed", "mcp_open 帧不合规"));
    return;
  }
  {
    std::lock_guard lock(streams_m_);
    if (streams_.contains(stream_id)) {
      send(opened_frame(stream_id));
      return;
    }
    // The open whose program is being checked answers for both.
    if (checking_.contains(stream_id)) return;
  }
  std::uint64_t gen = 0;
  McpTerms terms;
  {
    std::lock_guard lock(attach_m_);
    if (!queue_) return;
    gen = gen_;
    terms = terms_;
  }
  if (terms.refuse_all) return fail_open(*read, *terms.refuse_all);
  auto prepared = prepare(*read);
  if (!prepared) return fail_open(*read, prepared.error());
  const bool program = prepared->transport == "stdio" && prepared->config.command && !prepared->config.command->empty();
  // The cloud's and the project's servers are the session's own choice, whatever their
  // transport (a program, or a request to a service of this computer): a connection that
  // refuses "exec" refuses them as it refuses a command, and records them as refused.
  const bool chosen_by_session = read->source == "shared" || read->source == "project";
  if (chosen_by_session && terms.refuse_programs) {
    if (guard_) {
      guard_->refused(record_id(read->stream_id),
                      program ? program_text(prepared->configured_env, prepared->config, true)
                              : prepared->config.url.value_or(""));
    }
    return fail_open(*read, *terms.refuse_programs);
  }
  if (program) return check_program(std::move(*read), gen, std::move(*prepared));
  finish_open(*read, gen, *prepared, std::nullopt);
}

std::string McpHost::record_id(const std::string& stream_id) {
  return "mcp." + stream_id + "." + std::to_string(program_counter_.fetch_add(1) + 1);
}

std::expected<McpHost::Prepared, McpError> McpHost::prepare(const McpOpen& open) {
  if (!resolver_->exec_enabled()) return std::unexpected(error("exec_disabled", "运行机器关闭了执行，桥接的 MCP 无法启动"));
  Prepared p;
  p.process = mcp::process_vars();
  if (open.source == "machine" || open.source == "project") {
    if (!open.item_id || !open.source_root) return std::unexpected(error("item_unavailable", "缺少清单项 ID 或来源位置"));
    std::optional<std::filesystem::path> project = guard_ ? guard_->project_folder() : std::nullopt;
    auto local = resolver_->local_config(open.source, *open.item_id, *open.source_root, project);
    if (!local) return std::unexpected(local.error());
    p.config = std::move(*local);
    p.configured_env = p.config.env;
    if (open.source == "project") {
      // A project's configuration lies where the session may write: it is the session's own,
      // and gets no more of the helper's environment than a cloud command does. A variable
      // withheld from cloud commands is missing to it, not quietly empty.
      p.process = mcp::command_vars(p.process);
      auto filled = expand_all(p.config.env, p.process, Missing::FailsIfWithheld);
      if (filled) filled = expand_all(p.config.headers, p.process, Missing::FailsIfWithheld);
      if (!filled) return std::unexpected(secret_missing(filled.error()));
    } else {
      (void)expand_all(p.config.env, p.process, Missing::Empty);
      (void)expand_all(p.config.headers, p.process, Missing::Empty);
    }
  } else if (open.source == "shared") {
    if (!open.mcp) return std::unexpected(error("start_failed", "共享 MCP 缺少配置"));
    p.config = *open.mcp;
    p.configured_env = p.config.env;
    auto filled = expand_all(p.config.env, open.env, Missing::Fails);
    if (filled) filled = expand_all(p.config.headers, open.env, Missing::Fails);
    if (!filled) return std::unexpected(secret_missing(filled.error()));
    // A program named by the cloud starts from what cloud commands get, not from the
    // helper's whole environment.
    p.process = mcp::command_vars(p.process);
  } else {
    return std::unexpected(error("start_failed", "不认识的 MCP 来源"));
  }
  p.transport = p.config.transport.empty() ? open.transport : p.config.transport;
  if (p.transport != "stdio" && p.transport != "http") return std::unexpected(error("start_failed", "不支持的 MCP 传输方式"));
  return p;
}

// A program started for the session is a command run for it, whatever configuration named it:
// it passes the checks that an "exec" request of the same command line gets (its arguments and
// environment values read as the literal words they are, since no shell expands them), and is
// recorded as one, its environment entries shown before the program.
void McpHost::check_program(McpOpen open, std::uint64_t gen, Prepared prepared) {
  Program program;
  program.checked = program_line(prepared.configured_env, prepared.config);
  program.request_id = record_id(open.stream_id);
  if (!guard_) {
    if (auto refused = exec::command_refusal(program.checked.text)) {
      return fail_open(open, McpError{refused->code, refused->message});
    }
  } else {
    // The check looks where the program will run.
    std::error_code ec;
    program.cwd = mcp::program_dir(mcp::program_env(prepared.process, resolver_->env_overrides(), prepared.config))
                      .value_or(std::filesystem::current_path(ec));
    program.recorded = true;
  }
  {
    std::lock_guard lock(streams_m_);
    checking_.insert(open.stream_id);
  }
  // The check may wait for a person's answer and the start forks and waits for the exec: both
  // run on the blocking pool, and the open goes on from there.
  boost::asio::post(rt::Runtime::current().blocking(), [self = shared_from_this(), open = std::move(open), gen,
                                                        prepared = std::move(prepared),
                                                        program = std::move(program)]() mutable {
    std::optional<OpError> refused;
    if (self->guard_) {
      try {
        refused = self->guard_->check(program.checked, program.request_id, program.cwd);
      } catch (const std::exception&) {
        refused = OpError{"internal", "操作异常结束"};
      }
    }
    {
      std::lock_guard lock(self->streams_m_);
      self->checking_.erase(open.stream_id);
    }
    if (refused) {
      self->guard_->refused(program.request_id, program.checked.shown);
      return self->fail_open(open, McpError{refused->code, refused->message});
    }
    // The connection that asked went away during the check: its streams are closed already,
    // so nothing is started for it.
    {
      std::lock_guard lock(self->attach_m_);
      if (!self->queue_ || self->gen_ != gen) return;
    }
    self->finish_open(open, gen, prepared, std::move(program));
  });
}

void McpHost::finish_open(const McpOpen& open, std::uint64_t gen, const Prepared& prepared,
                          std::optional<Program> program) {
  std::expected<std::shared_ptr<mcp::Stream>, McpError> started =
      prepared.transport == "stdio"
          ? mcp::start_stdio(shared_from_this(), open.stream_id, gen, prepared.config, prepared.process)
          : mcp::start_http(gen, prepared.config);
  if (!started) return fail_open(open, started.error());
  if ((*started)->process && program && program->recorded && guard_) {
    (*started)->process->life->on_exit(guard_->started(program->request_id, program->checked.shown, program->cwd));
  }
  std::shared_ptr<mcp::Stream> replaced;  // opened meanwhile under the same id; released unlocked
  {
    std::lock_guard lock(streams_m_);
    auto& slot = streams_[open.stream_id];
    if (slot) close_stream(slot);
    replaced = std::exchange(slot, *started);
  }
  // Reported before the answer: an open may finish on the blocking pool, and whoever hears the
  // answer finds the report made.
  report_open(open, nullptr);
  send(opened_frame(open.stream_id));
  if ((*started)->process) (*started)->process->placed->set(true);
}

void McpHost::fail_open(const McpOpen& open, const McpError& e) {
  report_open(open, &e);
  send_error(open.stream_id, e);
}

void McpHost::message(const std::string& stream_id, const json::Value& frame) {
  static const json::Value kNone;
  const json::Value* found = frame.find("message");
  const json::Value& msg = found ? *found : kNone;
  std::shared_ptr<mcp::Stream> stream;
  {
    std::lock_guard lock(streams_m_);
    auto it = streams_.find(stream_id);
    if (it != streams_.end()) stream = it->second;
  }
  if (stream && stream->process) {
    // A program that does not read its input is stopped before the queue to it fills this
    // computer's memory.
    std::string text = json::to_string(msg);
    const std::size_t size = text.size();
    if (stream->process->backlog->fetch_add(size) + size > kInputBacklog) {
      stream->process->backlog->fetch_sub(size);
      end_stream(stream_id, stream, error("too_large", "MCP 程序不读取输入，积压超过上限，已停止该程序"));
      return;
    }
    if (!stream->process->input.send(std::move(text))) stream->process->backlog->fetch_sub(size);
    return;
  }
  if (stream && stream->http) {
    mcp::spawn_exchange(shared_from_this(), stream_id, std::move(stream), msg);
    return;
  }
  const json::Value* id = msg.find("id");
  if (id && !id->is_null() && msg.find("method")) {
    send(message_frame(stream_id, mcp::jsonrpc_error(*id, "stream_closed", "MCP 流已关闭，下一次调用会重开")));
  }
  send_error(stream_id, error("stream_closed", "MCP 流已关闭"));
}

void McpHost::close(const std::string& stream_id) {
  std::lock_guard lock(streams_m_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return;
  close_stream(it->second);
  streams_.erase(it);
}

void McpHost::close_stream(const std::shared_ptr<mcp::Stream>& stream) {
  if (!stream->process || !stream->process->pid) return;
  std::shared_ptr<mcp::ProcessLife> life = stream->process->life;
  if (life->exited() || !life->signal_group(SIGTERM)) return;
  rt::spawn([](std::shared_ptr<mcp::ProcessLife> life, std::shared_ptr<rt::Clock> clock) -> boost::asio::awaitable<void> {
    auto wait = clock->sleep(kKillGrace);
    co_await std::move(wait);
    life->signal_group(SIGKILL);
  }(std::move(life), options_.clock));
}

void McpHost::end_stream(const std::string& stream_id, const std::weak_ptr<mcp::Stream>& stream,
                         const McpError& why) {
  std::shared_ptr<mcp::Stream> removed;  // released after the lock
  {
    std::lock_guard lock(streams_m_);
    auto it = streams_.find(stream_id);
    if (it == streams_.end() || !same_record(it->second, stream)) return;
    removed = std::move(it->second);
    streams_.erase(it);
    close_stream(removed);
  }
  send_error(stream_id, why);
}

bool McpHost::remove_if_same(const std::string& stream_id, const std::weak_ptr<mcp::Stream>& stream) {
  std::shared_ptr<mcp::Stream> removed;  // released after the lock
  std::lock_guard lock(streams_m_);
  auto it = streams_.find(stream_id);
  if (it == streams_.end() || !same_record(it->second, stream)) return false;
  removed = std::move(it->second);
  streams_.erase(it);
  return true;
}

std::optional<std::pair<std::shared_ptr<const rt::Sender<std::string>>, std::string>> McpHost::outgoing(
    const json::Value& frame) {
  std::string text = json::to_string(frame);
  std::lock_guard lock(attach_m_);
  if (!queue_) return std::nullopt;
  if (text.size() <= frame_limit_) return std::pair{queue_, std::move(text)};
  const json::Value* type = frame.find("type");
  const json::Value* message = frame.find("message");
  const json::Value* id = message ? response_id(*message) : nullptr;
  if (type && type->is_string() && type->as_string() == "mcp_message" && id) {
    const json::Value* sid = frame.find("stream_id");
    json::Value replacement = json::ObjectBuilder(3)
                                  .add("type", "mcp_message")
                                  .add("stream_id", sid ? *sid : json::Value())
                                  .add("message", mcp::jsonrpc_error(*id, "too_large", mcp::kOverFrameLimit))
                                  .take();
    return std::pair{queue_, json::to_string(replacement)};
  }
  logging::warn("local_exec", "mcp message too large, dropped", {{"bytes", text.size()}});
  return std::nullopt;
}

bool McpHost::send(const json::Value& frame) {
  auto out = outgoing(frame);
  return out && out->first->send(std::move(out->second));
}

boost::asio::awaitable<bool> McpHost::push(json::Value frame) {
  auto out = outgoing(frame);
  if (!out) co_return false;
  auto pushing = out->first->push(std::move(out->second));
  co_return co_await std::move(pushing);
}

std::size_t McpHost::backlog() {
  std::shared_ptr<const rt::Sender<std::string>> queue;
  {
    std::lock_guard lock(attach_m_);
    queue = queue_;
  }
  return queue ? queue->weight() : 0;
}

void McpHost::send_error(const std::string& stream_id, const McpError& e) {
  send(json::ObjectBuilder(4)
           .add("type", "mcp_error")
           .add("stream_id", stream_id)
           .add("reason", e.code)
           .add("message", e.message)
           .take());
}

void McpHost::forward(const std::string& stream_id, json::Value message) {
  if (json::Array* batch = message.if_array()) {
    for (auto& element : *batch) send(message_frame(stream_id, std::move(element)));
    return;
  }
  send(message_frame(stream_id, std::move(message)));
}

void McpHost::report_open(const McpOpen& open, const McpError* e) {
  McpBridgeEvent event;
  event.session_id = session_id_;
  event.stream_id = open.stream_id;
  event.run_id = non_empty(open.run_id);
  event.source = open.source;
  if (!open.entry_id.empty()) event.entry_id = open.entry_id;
  event.name = open.name;
  event.result = e ? "failed" : "opened";
  if (e) event.reason = e->code;
  event.at = timefmt::rfc3339_millis(options_.clock->now_ms());
  resolver_->report(std::move(event));
}

}  // namespace local_exec

namespace mcp {

void ProcessLife::mark_exited() {
  std::lock_guard lock(m_);
  exited_.store(true);
}

bool ProcessLife::signal_group(int sig) {
  std::lock_guard lock(m_);
  if (exited_.load()) return false;
  ::killpg(pgid_, sig);
  return true;
}

void ProcessLife::on_exit(std::function<void(std::optional<std::int64_t>)> told) {
  std::optional<std::int64_t> code;
  {
    std::lock_guard lock(m_);
    if (!exit_) {
      told_ = std::move(told);
      return;
    }
    code = *exit_;
  }
  told(code);
}

void ProcessLife::report_exit(std::optional<std::int64_t> code) {
  std::function<void(std::optional<std::int64_t>)> told;
  {
    std::lock_guard lock(m_);
    if (exit_) return;
    exit_ = code;
    told = std::exchange(told_, {});
  }
  if (told) told(code);
}

json::Value jsonrpc_error(const json::Value& id, const std::string& reason, const std::string& message) {
  json::Value data = json::ObjectBuilder(1).add("reason", reason).take();
  json::Value error = json::ObjectBuilder(3)
                          .add("code", -32001)
                          .add("message", message)
                          .add("data", std::move(data))
                          .take();
  return json::ObjectBuilder(3).add("jsonrpc", "2.0").add("id", id).add("error", std::move(error)).take();
}

}  // namespace mcp
