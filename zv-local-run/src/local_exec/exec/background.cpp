// Background jobs of an executor: start, the output buffer its readers fill, reads of new
// output, kills of the job's process group, and the count and kill of all jobs.

#include <signal.h>

#include <filesystem>
#include <vector>

#include "local_exec/exec/capture.h"
#include "json/members.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/output_budget.h"
#include "pgroup/ledger.h"
#include "proc/lifetimes.h"
#include "platform/process_status.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "unicode/text.h"

namespace local_exec {

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

struct Bg : OutputBudget::Member {
  Bg(std::uint64_t cap, std::uint64_t shown_chars, std::optional<std::uint32_t> pgid,
     std::shared_ptr<proc::Owner> owner, std::shared_ptr<OutputBudget> budget)
      : cap(cap), shown_chars(shown_chars), pgid(pgid), owner(std::move(owner)), budget(std::move(budget)) {}
  ~Bg() override { budget->leave(this); }

  // Appends text; past twice the cap, keeps about the last `cap` bytes (from a character start).
  // Past the session's bound, the jobs holding the most are cut, this one among them.
  void append(std::string_view text) {
    if (text.empty()) return;
    OutputBudget::Cut cut;
    {
      std::lock_guard lock(m);
      output.append(text);
      if (output.size() > 2 * cap) drop_front(output.size() - cap);
      cut = budget->holds(this, held());
    }
    for (auto& member : cut.members) member->keep_at_most(cut.level);
  }

  void keep_at_most(std::size_t bytes) override {
    std::lock_guard lock(m);
    if (settled) {
      // What a read can still show starts at the unread text's beginning: its end goes.
      std::size_t keep = std::min(bytes, settled->text.size());
      while (keep > 0 && keep < settled->text.size() && continuation(settled->text[keep])) --keep;
      settled->text = settled->text.substr(0, keep);
    } else if (output.size() > bytes) {
      drop_front(output.size() - bytes);
    }
    // A cut string keeps its room: only a copy gives it back.
    if (output.capacity() > 2 * output.size() + 4096) std::string(output).swap(output);
    budget->settle(this, held());
  }

  // A reader reached the end of its pipe. Once both have, no output comes any more, and all
  // that a read can still show is the clipped unread text: only that is kept.
  void reader_done() {
    std::lock_guard lock(m);
    if (--readers_left > 0) return;
    std::string_view unread = std::string_view(output).substr(read_pos);
    settled = Settled{std::string(unicode::utf8_prefix(unread, shown_chars)), exec::char_count(unread)};
    std::string().swap(output);
    read_pos = 0;
    budget->settle(this, held());
  }

  // The new output since the last read, clipped.
  Clipped take_new() {
    if (settled) {
      Settled s = std::exchange(*settled, Settled{});
      budget->settle(this, held());
      const std::uint64_t shown = exec::char_count(s.text);
      if (shown >= s.total) return {std::move(s.text), false};
      return {std::move(s.text) + exec::truncation_note(s.total), true};
    }
    std::string fresh = output.substr(read_pos);
    read_pos = output.size();
    return exec::clip(fresh, shown_chars);
  }

  // Removes at least `n` bytes from the front, up to the next character start.
  void drop_front(std::size_t n) {
    while (n < output.size() && continuation(output[n])) ++n;
    output.erase(0, n);
    read_pos = read_pos >= n ? read_pos - n : 0;
  }
  std::size_t held() const { return output.size() + (settled ? settled->text.size() : 0); }

  // What a finished job can still show: the start of its unread text, and how many
  // characters that text had.
  struct Settled {
    std::string text;
    std::uint64_t total = 0;
  };

  std::mutex m;
  const std::uint64_t cap;
  const std::uint64_t shown_chars;
  std::string output;
  std::optional<Settled> settled;
  int readers_left = 2;
  // Cleared once the leader was reaped: from then on the number may be anyone's.
  std::optional<std::uint32_t> pgid;
  std::optional<std::int32_t> exit_code;
  std::size_t read_pos = 0;
  bool exited = false;
  const std::shared_ptr<proc::Owner> owner;
  const std::shared_ptr<OutputBudget> budget;
  // Kills of the job under way: the leader is reaped only while none may still signal its group.
  int kills = 0;
  rt::Watch<std::uint64_t> kills_done{0};
};

}  // namespace local_exec

namespace exec {

namespace {

using local_exec::Bg;

boost::asio::awaitable<void> bg_reader(std::unique_ptr<proc::ReadPipe> pipe, std::shared_ptr<Bg> job) {
  if (pipe) {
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
  job->reader_done();
}

// Until no kill of the job is under way; the group's number is given up then, and later kills
// reach what the job left by its owner's mark alone.
boost::asio::awaitable<void> until_released(std::shared_ptr<Bg> job) {
  for (;;) {
    auto [done, version] = job->kills_done.get();
    {
      std::lock_guard lock(job->m);
      if (job->kills == 0) {
        job->pgid.reset();
        co_return;
      }
    }
    auto next = job->kills_done.changed(version);
    co_await std::move(next);
  }
}

boost::asio::awaitable<void> bg_waiter(proc::Child child, pgroup::Tracked record,
                                       std::optional<private_dir::HeldFile> cwd_file,
                                       std::shared_ptr<Bg> job, std::shared_ptr<const local_exec::BgExitHook> hook,
                                       std::string id) {
  // The shell stays unreaped while a kill is under way: its zombie holds the group's number, so
  // that kill can never reach a group someone else made since. Reaped at once otherwise, so
  // that a session's many short jobs leave no zombies behind.
  auto ended = child.exited();
  co_await std::move(ended);
  std::optional<proc::ExitStatus> status = child.ended_status();
  // Both removals may wait on the disk.
  auto removing = rt::spawn_blocking([record = std::move(record), cwd_file = std::move(cwd_file)]() mutable {
    record.remove();
    cwd_file.reset();
  });
  co_await std::move(removing);
  std::optional<std::int32_t> code;
  {
    std::lock_guard lock(job->m);
    job->exited = true;
    if (status) {
      if (auto c = status->code()) job->exit_code = *c;
    }
    code = job->exit_code;
  }
  if (hook && *hook) (*hook)(id, code);
  auto released = until_released(job);
  co_await std::move(released);
  child.try_wait();
}

// The job's group and everything it marked: SIGTERM, the grace (none for a job that has
// exited), SIGKILL; then its leader may go.
boost::asio::awaitable<void> end_job(std::shared_ptr<rt::Clock> clock, std::chrono::milliseconds grace,
                                     std::shared_ptr<Bg> job, std::optional<pid_t> group) {
  auto end = proc::terminate(job->owner, group, grace, std::move(clock));
  co_await std::move(end);
  {
    std::lock_guard lock(job->m);
    --job->kills;
  }
  job->kills_done.modify([](std::uint64_t& v) { ++v; });
}

std::string background_id(const json::Value& args) { return json::string_or(args, "background_id"); }

local_exec::OpError no_such_job(const std::string& id) { return {"not_found", "没有这个后台进程：" + id}; }

}  // namespace

}  // namespace exec

namespace local_exec {

std::expected<json::Object, OpError> Executor::exec_background(const std::string& command,
                                                               const std::optional<ReadOnlySandbox>& sandbox) {
  auto dir = cwd();
  return background_started(command, dir, sandbox.has_value(), start_shell(command, dir, sandbox));
}

std::expected<json::Object, OpError> Executor::background_started(const std::string& command,
                                                                  const std::filesystem::path& dir, bool read_only,
                                                                  std::expected<StartedShell, std::error_code> started) {
  if (!started) return std::unexpected(exec::io_err(started.error(), "登录 shell"));
  // The job owns what its command starts, also after its shell exited, until it is killed.
  proc::Child child = std::move(started->child);
  auto owner = child.owner();
  auto pid = static_cast<std::uint32_t>(child.pid());
  launched(pid, command, dir, read_only);
  std::string id = "bg" + std::to_string(next_job_.fetch_add(1) + 1);
  auto job = std::make_shared<Bg>(limits_.bg_buffer_bytes, limits_.capture_chars, pid, std::move(owner), output_budget_);
  output_budget_->join(job);
  rt::spawn(exec::bg_reader(child.take_stdout(), job));
  rt::spawn(exec::bg_reader(child.take_stderr(), job));
  std::shared_ptr<const BgExitHook> hook;
  {
    std::lock_guard lock(hooks_m_);
    hook = bg_exit_hook_;
  }
  rt::spawn(exec::bg_waiter(std::move(child), std::move(started->record), std::move(started->cwd_file), job,
                            std::move(hook), id));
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
  Clipped clipped;
  bool exited;
  std::optional<std::int32_t> code;
  {
    std::lock_guard lock(job->m);
    clipped = job->take_new();
    exited = job->exited;
    code = job->exit_code;
  }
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
    ++job->kills;  // before the kill starts, so the leader stays unreaped until it is done
  }
  std::optional<pid_t> group;
  if (pgid) group = static_cast<pid_t>(*pgid);
  // The first signal before the answer; a job that has exited gets SIGKILL at once, which ends
  // whatever it left running in its group.
  if (group) ::killpg(*group, exited ? SIGKILL : SIGTERM);
  rt::spawn(exec::end_job(clock_, exited ? std::chrono::milliseconds(0) : limits_.kill_grace, job, group));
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
  for (auto& owner : leftovers_.take()) {
    rt::spawn(proc::terminate(std::move(owner), std::nullopt, limits_.kill_grace, clock_));
  }
}

}  // namespace local_exec
