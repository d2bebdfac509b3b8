// The bubblewrap layer of read-only commands: its mount arguments, the one probe whether it
// runs here, and when a request gets it.

#include "local_exec/sandbox/sandbox.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "json/value.h"
#include "local_exec/policy/path_parts.h"
#include "local_exec/policy/sensitive.h"
#include "logging/log.h"
#include "proc/child.h"

namespace {

// What every sandbox starts with, the probe included. Its own PID namespace and /proc: the
// host's /proc leads out of any bind layout (/proc/PID/root, /proc/PID/cwd, the helper's fd
// links). Its own session, so it cannot push input into a terminal (TIOCSTI). No capabilities,
// which matters for root, who could otherwise unmount what hides a location.
// The new session also takes the namespace's init out of bwrap's process group, so a signal to
// the group reaches bwrap alone; --die-with-parent ends the init, and so the whole namespace,
// when bwrap ends. bwrap in turn ends with the thread that started it (PR_SET_PDEATHSIG): the
// runtime's threads that start commands live as long as the helper.
std::vector<std::string> base_args() {
  return {"--ro-bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc",
          "--unshare-pid", "--new-session", "--die-with-parent", "--cap-drop", "ALL"};
}

}  // namespace

namespace local_exec {

namespace fs = std::filesystem;

ReadOnlySandbox ReadOnlySandbox::create(std::vector<fs::path> sensitive, std::vector<fs::path> startup) {
  ReadOnlySandbox s;
  s.sensitive_ = std::move(sensitive);
  s.startup_ = std::move(startup);
  std::vector<fs::path> candidates = {"/dev", "/tmp", "/var/tmp"};
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (!ec) candidates.push_back(tmp);
  auto add = [&](const fs::path& p) {
    for (const auto& w : s.writable_) {
      if (policy::same_path(w, p)) return;
    }
    s.writable_.push_back(p);
  };
  for (const auto& c : candidates) {
    add(c);
    std::error_code cec;
    auto canon = fs::canonical(c, cec);
    if (!cec) add(canon);
  }
  return s;
}

std::vector<std::string> ReadOnlySandbox::bwrap_args(const std::optional<sandbox::EmptyFile>& empty) const {
  std::vector<std::string> a = base_args();
  for (const auto& w : writable_) {
    std::error_code ec;
    // /dev is bound above with its devices; a plain bind would take them away.
    if (policy::path_starts_with(w, "/dev") || !fs::exists(w, ec)) continue;
    a.insert(a.end(), {"--bind", w.string(), w.string()});
  }
  // The empty file's folder lies in a writable place: a command that could swap the file for a
  // link would have a later sandbox mount what the link leads to over a sensitive file.
  if (empty) a.insert(a.end(), {"--ro-bind", empty->folder.string(), empty->folder.string()});
  const std::string empty_source = empty ? empty->file.string() : "/dev/null";
  // Mounts go on what each path leads to, links followed at every level: bwrap cannot mount on
  // a symbolic link, and covering the target covers it through every link, which itself stays
  // readable as a link. A path that leads nowhere (missing, a dangling link) needs nothing.
  auto resolved = [](const std::vector<fs::path>& paths, const std::vector<fs::path>& taken) {
    std::vector<fs::path> out;
    for (const auto& p : paths) {
      std::error_code ec;
      fs::path target = fs::canonical(p, ec);
      if (ec) continue;
      auto same = [&](const fs::path& q) { return policy::same_path(q, target); };
      if (std::ranges::any_of(out, same) || std::ranges::any_of(taken, same)) continue;
      out.push_back(std::move(target));
    }
    return out;
  };
  const std::vector<fs::path> hidden = resolved(sensitive_, {});
  const std::vector<fs::path> startup = resolved(startup_, hidden);
  // A path inside a hidden directory is hidden already, and bwrap could not mount over it.
  std::vector<fs::path> hidden_dirs;
  for (const auto& p : hidden) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) hidden_dirs.push_back(p);
  }
  auto inside_hidden = [&](const fs::path& p) {
    return std::ranges::any_of(
        hidden_dirs, [&](const fs::path& d) { return !policy::same_path(d, p) && policy::path_starts_with(p, d); });
  };
  for (const auto& p : hidden) {
    if (inside_hidden(p)) continue;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      a.insert(a.end(), {"--tmpfs", p.string(), "--remount-ro", p.string()});
    } else {
      a.insert(a.end(), {"--ro-bind", empty_source, p.string()});
    }
  }
  for (const auto& p : startup) {
    if (!inside_hidden(p)) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  }
  a.push_back("--");
  return a;
}

}  // namespace local_exec

namespace sandbox {

namespace {

std::mutex g_m;
std::filesystem::path g_bwrap = kDefaultBwrap;
std::optional<bool> g_available;

bool run_probe(const std::filesystem::path& bwrap) {
  proc::Command c;
  c.program = bwrap;
  c.args = base_args();
  c.args.push_back("/bin/true");
  c.in = c.out = c.err = proc::Stdio::Null;
  c.new_group = false;
  auto child = proc::Child::spawn(c);
  if (!child) return false;
  return child->wait_blocking().code() == 0;
}

}  // namespace

std::filesystem::path bwrap_path() {
  std::lock_guard lock(g_m);
  return g_bwrap;
}

void set_bwrap_path_for_tests(std::filesystem::path p) {
  std::lock_guard lock(g_m);
  g_bwrap = std::move(p);
}

bool available() {
  std::lock_guard lock(g_m);
  if (!g_available) {
    g_available = run_probe(g_bwrap);
    if (!*g_available) {
      logging::warn("local_exec",
                    "bubblewrap is not available: read-only commands will not run inside the sandbox and are judged "
                    "by their command text alone",
                    {{"program", g_bwrap.string()}});
    }
  }
  return *g_available;
}

void reset_probe_for_tests() {
  std::lock_guard lock(g_m);
  g_available.reset();
}

namespace {

std::mutex g_empty_m;
std::optional<EmptyFile> g_empty;
struct stat g_empty_stat {};

// Still the folder and the file made here: not links, ours, the folder closed to others, the
// file the same one and still empty.
bool unchanged(const EmptyFile& e) {
  struct stat d {}, f {};
  if (::lstat(e.folder.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || d.st_uid != ::geteuid() ||
      (d.st_mode & 077) != 0)
    return false;
  return ::lstat(e.file.c_str(), &f) == 0 && S_ISREG(f.st_mode) && f.st_size == 0 &&
         f.st_dev == g_empty_stat.st_dev && f.st_ino == g_empty_stat.st_ino;
}

std::optional<EmptyFile> make_empty() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / "zv-sandbox-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  EmptyFile e{tmpl, std::filesystem::path(tmpl) / "empty"};
  int fd = ::open(e.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (fd < 0) return std::nullopt;
  bool ok = ::fstat(fd, &g_empty_stat) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace

std::optional<EmptyFile> empty_file() {
  std::lock_guard lock(g_empty_m);
  // Made anew rather than repaired: a temporary-folder cleaner may have taken it, and whoever
  // came after may have put something else at its name.
  if (!g_empty || !unchanged(*g_empty)) g_empty = make_empty();
  return g_empty;
}

}  // namespace sandbox

namespace exec {

std::optional<local_exec::ReadOnlySandbox> read_only_sandbox(const json::Value& args, const local_exec::Sensitive& guard,
                                                             const std::vector<std::string>& confirmed) {
  const json::Value* ro = args.is_object() ? args.as_object().find("read_only") : nullptr;
  if (ro == nullptr || !ro->is_bool() || !ro->as_bool()) return std::nullopt;
  auto [hidden, startup] = guard.kernel_deny_paths(confirmed);
  if (hidden.empty() && startup.empty()) return std::nullopt;
  if (!sandbox::available()) return std::nullopt;
  return local_exec::ReadOnlySandbox::create(std::move(hidden), std::move(startup));
}

}  // namespace exec
