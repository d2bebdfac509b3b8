// The read-only sandbox of one command: a bubblewrap layer that keeps the whole file system
// read-only except a few temporary places, hides the sensitive locations and leaves the shell's
// start-up files readable but not writable. Its own PID namespace, /proc and session, no
// capabilities; the same user, network and working directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace json {
class Value;
}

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
  // sensitive file /dev/null on a mount without devices, which can be neither opened nor written.
  std::vector<std::string> bwrap_args() const;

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

// Whether bwrap runs "/bin/true" with the namespaces and mounts every sandbox gets; asked once
// per process (one warning when not), later calls reuse the answer.
bool available();
// Forgets the answer, for tests that inject a missing program.
void reset_probe_for_tests();

}  // namespace sandbox

namespace exec {

// The sandbox of an "exec" request: only for "read_only" JSON true, with a guard whose kernel
// deny lists (less the locations confirmed for this request) are not both empty, and when the
// sandbox program works.
std::optional<local_exec::ReadOnlySandbox> read_only_sandbox(const json::Value& args,
                                                             const local_exec::Sensitive& guard,
                                                             const std::vector<std::string>& confirmed);

}  // namespace exec
