// Background jobs of an executor: start, the output buffer its readers fill, reads of new
// output, kills of the job's process group, and the count and kill of all jobs.

#include <signal.h>

#include <filesystem>
#include <vector>

#include "local_exec/exec/capture.h"
#include "local_exec/exec/executor.h"
#include "pgroup/ledger.h"
#include "platform/process_status.h"
#include "rt/clock.h"
#include "rt/runtime.h"

namespace local_exec {

struct Bg {
  explicit Bg(std::uint64_t cap, std::optional<std::uint32_t> pgid) : cap(cap), pgid(pgid) {}

  // Appends text; past twice the cap, keeps about the last `cap` bytes (from a character start).
  void append(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(m);
    output.append(text);
    if (output.size() <= 2 * cap) return;
    std::size_t cut = output.size() - cap;
    while (cut < output.size() && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) ++cut;
    output.erase(0, cut);
    read_pos = read_pos >= cut ? read_pos - cut : 0;
  }

  std::mutex m;
  const std::uint64_t cap;
  std::string output;
  std::optional<std::uint32_t> pgid;
  std::optional<std::int32_t> exit_code;
  std::size_t read_pos = 0;
  bool exited = false;
};

}  // namespace local_exec

namespace exec {

namespace {

using local_exec::Bg;

boost::asio::awaitable<void> bg_reader(std::unique_ptr<proc::ReadPipe> pipe, std::shared_ptr<Bg> job) {
  std::vector<char> buf(16'384);
  local_exec::Utf8Acc acc;
  for (;;) {
    auto read = pipe->read_some(buf.data(), buf.size());
    auto n = co_await std::move(read);
    if (!n || *n == 0) break;
    job->append(acc.push(std::string_view(buf.data(), *n)));
  }
  job->append(acc.finish());
}

boost::asio::awaitable<void> bg_waiter(proc::Child child, pgroup::Tracked record, std::filesystem::path cwd_file,
                                       std::shared_ptr<Bg> job, std::shared_ptr<const local_exec::BgExitHook> hook,
                                       std::string id) {
  auto wait = child.wait();
  proc::ExitStatus status = co_await std::move(wait);
  record.remove();
  std::error_code ec;
  std::filesystem::remove(cwd_file, ec);
  std::optional<std::int32_t> code;
  {
    std::lock_guard lock(job->m);
    job->exited = true;
    if (auto c = status.code()) job->exit_code = *c;
    code = job->exit_code;
  }
  if (hook && *hook) (*hook)(id, code);
}

boost::asio::awaitable<void> kill_later(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds grace,
                                        std::shared_ptr<Bg> job, std::int32_t pgid) {
  auto sleep = clock->sleep(grace);
  co_await std::move(sleep);
  bool exited;
  {
    std::lock_guard lock(job->m);
    exited = job->exited;
  }
  if (!exited) platform::signal_group(pgid, true);
}

std::string background_id(const json::Value& args) {
  if (!args.is_object()) return {};
  const json::Value* v = args.as_object().find("background_id");
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

local_exec::OpError no_such_job(const std::string& id) { return {"not_found", "没有这个后台进程：" + id}; }

}  // namespace

}  // namespace exec

namespace local_exec {

std::expected<json::Object, OpError> Executor::exec_background(const std::string& command,
                                                               const std::optional<ReadOnlySandbox>& sandbox) {
  auto dir = cwd();
  auto file = cwd_file();
  auto spawned = proc::Child::spawn(this->command(command, dir, file, sandbox));
  if (!spawned) return std::unexpected(exec::io_err(spawned.error(), "登录 shell"));
  proc::Child child = std::move(*spawned);
  auto pid = static_cast<std::uint32_t>(child.pid());
  launched(pid, command, dir);
  std::string id = "bg" + std::to_string(next_job_.fetch_add(1) + 1);
  auto job = std::make_shared<Bg>(limits_.bg_buffer_bytes, pid);
  rt::spawn(exec::bg_reader(child.take_stdout(), job));
  rt::spawn(exec::bg_reader(child.take_stderr(), job));
  pgroup::Tracked record = pgroup::track(pid);
  std::shared_ptr<const BgExitHook> hook;
  {
    std::lock_guard lock(hooks_m_);
    hook = bg_exit_hook_;
  }
  rt::spawn(exec::bg_waiter(std::move(child), std::move(record), file, job, std::move(hook), id));
  {
    std::lock_guard lock(jobs_m_);
    jobs_[id] = job;
  }
  json::Object out;
  out.push_back("background_id", id);
  return out;
}

std::shared_ptr<Bg> Executor::find_job(const std::string& id) const {
  std::lock_guard lock(jobs_m_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::expected<json::Object, OpError> Executor::bash_output(const json::Value& args) {
  std::string id = exec::background_id(args);
  auto job = find_job(id);
  if (!job) return std::unexpected(exec::no_such_job(id));
  std::string fresh;
  bool exited;
  std::optional<std::int32_t> code;
  {
    std::lock_guard lock(job->m);
    fresh = job->output.substr(job->read_pos);
    job->read_pos = job->output.size();
    exited = job->exited;
    code = job->exit_code;
  }
  auto clipped = exec::clip(fresh, limits_.capture_chars);
  json::Object out;
  out.push_back("background_id", id);
  out.push_back("status", exited ? "exited" : "running");
  if (exited) out.push_back("exit_code", code.value_or(-1));
  out.push_back("output", std::move(clipped.text));
  out.push_back("truncated", clipped.truncated);
  return out;
}

void Executor::kill_job(const std::shared_ptr<Bg>& job) {
  std::optional<std::uint32_t> pgid;
  bool exited;
  {
    std::lock_guard lock(job->m);
    pgid = job->pgid;
    exited = job->exited;
  }
  if (!pgid) return;
  auto group = static_cast<std::int32_t>(*pgid);
  if (exited) {
    // The shell is gone; this ends whatever it left running in its group.
    platform::signal_group(group, true);
    return;
  }
  platform::signal_group(group, false);
  rt::spawn(exec::kill_later(clock_, limits_.kill_grace, job, group));
}

std::expected<json::Object, OpError> Executor::kill_shell(const json::Value& args) {
  std::string id = exec::background_id(args);
  auto job = find_job(id);
  if (!job) return std::unexpected(exec::no_such_job(id));
  kill_job(job);
  json::Object out;
  out.push_back("background_id", id);
  out.push_back("status", "killed");
  return out;
}

std::size_t Executor::running_background() const {
  std::lock_guard lock(jobs_m_);
  std::size_t n = 0;
  for (const auto& [id, job] : jobs_) {
    std::lock_guard job_lock(job->m);
    n += job->exited ? 0 : 1;
  }
  return n;
}

void Executor::kill_all_background() {
  std::map<std::string, std::shared_ptr<Bg>> old;
  {
    std::lock_guard lock(jobs_m_);
    old.swap(jobs_);
  }
  for (const auto& [id, job] : old) kill_job(job);
}

}  // namespace local_exec
