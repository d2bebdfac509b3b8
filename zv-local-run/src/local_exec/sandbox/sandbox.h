// The read-only sandbox of one command: a bubblewrap layer that keeps the whole file system
// read-only except the temporary places (its session's own folder there), hides the sensitive
// locations and the helper's own folder, and leaves the shell's start-up files readable but
// not writable. Its own PID namespace, /proc, /dev and session, no capabilities, and a seccomp
// filter against unix sockets, the kernel keyrings and io_uring; the same user, network and
// working directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace json {
class Value;
}

namespace proc {
struct Command;
}

namespace sandbox {

// An empty file in a folder of the helper's private folder (mode 0700), which every sandbox
// has hidden, so that no sandboxed command can put another file at its name.
struct EmptyFile {
  std::filesystem::path folder;
  std::filesystem::path file;
};

class SessionSpace;

// A session's own temporary folder: inside its sandboxes it stands at every temporary path,
// kept across the session's commands while `space` holds it, `bytes` at most in all. `shown`
// (its roots, working folder, home) is mounted back read-only where it lies below those paths,
// so what the command works on stays in sight.
struct SessionTemp {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> shown;
  std::uint64_t bytes = 0;
  std::shared_ptr<SessionSpace> space;
};

}  // namespace sandbox

namespace local_exec {

class Sensitive;

class ReadOnlySandbox {
 public:
  // `sensitive`: hidden and not writable; `startup`: readable, not writable. The writable list
  // is "/dev", "/tmp", "/var/tmp" and the process's temporary folder, each as given and in
  // canonical form, no path twice.
  static ReadOnlySandbox create(std::vector<std::filesystem::path> sensitive,
                                std::vector<std::filesystem::path> startup);

  const std::vector<std::filesystem::path>& sensitive() const { return sensitive_; }
  const std::vector<std::filesystem::path>& startup() const { return startup_; }
  const std::vector<std::filesystem::path>& writable() const { return writable_; }

  // The arguments that go between the bwrap program and the shell, "--" included. Each path is
  // mounted on where it leads (symbolic links resolved); paths that lead nowhere are left out
  // (bwrap cannot mount over nothing). A sensitive folder becomes an empty read-only one, a
  // sensitive file reads as `empty`'s file (its folder read-only inside), or without one as
  // /dev/null on a mount without devices, which cannot be opened at all. `filtered`: bwrap
  // loads sandbox::filter_program() from descriptor 3. The helper's private folder is an empty
  // one inside, but for `own_files`, files the helper made there for this command alone (its
  // cwd file), each mounted writable on itself: the command writes into the helper's file and
  // cannot put anything else at its name. With `session` the host's temporary paths (which every
  // session shares) are out of sight, and hidden paths that lie there need no mount: when `held`
  // (bwrap starts in the namespaces of the session's space, where its folder is the space) the
  // folder is mounted writable at each of them, else each gets a tmpfs of its own, the session's
  // bytes shared out among them.
  std::vector<std::string> bwrap_args(const std::optional<sandbox::EmptyFile>& empty, bool filtered,
                                      const std::vector<std::filesystem::path>& own_files = {},
                                      const sandbox::SessionTemp* session = nullptr, bool held = false) const;
  // The command run inside the sandbox instead: bwrap, its arguments (and its filter on
  // descriptor 3 when there is one), then the program and the program's arguments, all of it
  // started in the namespaces of the session's space while that lives. Every sandboxed launch
  // goes through here.
  void wrap(proc::Command& command, const std::vector<std::filesystem::path>& own_files = {},
            const sandbox::SessionTemp* session = nullptr) const;

 private:
  std::vector<std::filesystem::path> sensitive_;
  std::vector<std::filesystem::path> startup_;
  std::vector<std::filesystem::path> writable_;
};

}  // namespace local_exec

namespace sandbox {

// The bubblewrap program; a test may point it elsewhere before the first probe.
inline constexpr const char* kDefaultBwrap = "/usr/bin/bwrap";
std::filesystem::path bwrap_path();
void set_bwrap_path_for_tests(std::filesystem::path p);

// The seccomp filter of every sandboxed command, as compiled BPF for bwrap's --seccomp: no unix
// socket can be made (nor a datagram pair, which can send to any address), the keyring calls
// and io_uring are refused with EPERM, and a call of another ABI ends the process. Built once;
// empty when libseccomp cannot build it.
const std::string& filter_program();

// Whether bwrap runs "/bin/true" with the namespaces and mounts every sandbox gets; asked once
// per process (one warning when not), later calls reuse the answer.
bool available();
// Whether that probe also loaded the filter; a kernel without seccomp runs the sandbox without
// it, with one warning.
bool filtered();
// Forgets the answer, for tests that inject a missing program.
void reset_probe_for_tests();

// The empty file mounted over sensitive files, made once in the helper's private folder and
// made anew when it is gone or anything about it changed; none when that folder is unusable.
std::optional<EmptyFile> empty_file();

}  // namespace sandbox

namespace exec {

// The sandbox of an "exec" request: only for "read_only" JSON true, with a guard whose kernel
// deny lists (less the locations confirmed for this request) are not both empty, and when the
// sandbox program works.
std::optional<local_exec::ReadOnlySandbox> read_only_sandbox(const json::Value& args,
                                                             const local_exec::Sensitive& guard,
                                                             const std::vector<std::string>& confirmed);
// The sandbox of a read-only command under `guard`: none when its kernel deny lists (less the
// confirmed locations) are both empty or the sandbox program does not work.
std::optional<local_exec::ReadOnlySandbox> sandbox_under(const local_exec::Sensitive& guard,
                                                         const std::vector<std::string>& confirmed);

}  // namespace exec
