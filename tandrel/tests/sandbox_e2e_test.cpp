// Read-only commands of a cloud session through the real binary, in the modes that sandbox them:
// the ways out of a bind layout through /proc (the root and working-folder links of the shell's
// parent, of the first process, of itself and of the helper) neither read a secret nor write
// outside the writable places, ordinary reads still work, nothing sandboxed outlives the
// helper, and the user's local listeners, keyring, terminals and shared memory stay out of
// reach while the network does not. A session's temporary folder holds its bound and goes with
// the session.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_paths.h"
#include "channel_e2e.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/sandbox/sandbox.h"
#include "process_table.h"

namespace {

namespace fs = std::filesystem;
using testing_support::sleeping;
using testing_support::eventually;
using testing_support::Desktop;
using testing_support::Reply;

// A session whose read-only commands run in the sandbox, under a policy with this mode for the
// sensitive locations.
class ReadOnlySession : public channel_e2e::ChannelE2E {
 protected:
  void serve_policy(const std::string& mode) {
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                    R"("sensitive_paths_mode":")" + mode + R"("}})"));
  }

  // The result frame of a command, read-only or not.
  json::Value exec(const std::string& command, bool read_only, bool background = false) {
    const std::string id = "r" + std::to_string(++requests_);
    json::Object args{{"command", command}};
    if (read_only) args.push_back("read_only", true);
    if (background) args.push_back("run_in_background", true);
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"exec","args":)" +
                     json::to_string(json::Value(std::move(args))) + "}");
    const std::string r = result_of(id);
    auto parsed = json::parse(r);
    EXPECT_TRUE(parsed) << r;
    return parsed ? *parsed : json::Value();
  }
  static std::string text(const json::Value& r, const char* key) {
    const json::Value* v = r.find(key);
    return v && v->is_string() ? v->as_string() : json::to_string(r);
  }
  static std::string code(const json::Value& r) {
    const json::Value* v = r.find("exit_code");
    return v ? json::to_string(*v) : "<none>";
  }

  int requests_ = 0;
};

class SandboxE2E : public ReadOnlySession, public ::testing::WithParamInterface<const char*> {
 protected:
  SandboxE2E() {
    testing_support::write_file(home_ / ".ssh/id_rsa", "PRIVATE-KEY-TEXT");
    testing_support::write_file(home_ / ".bashrc", "# rc\n");
    testing_support::write_file(home_ / "notes.txt", "notes\n");
    // The temporary folder is writable inside the sandbox; this one is not, wherever the
    // build lies.
    std::string tmpl =
        (testing_support::folder_outside(local_exec::ReadOnlySandbox::create({}, {}).writable()) / "sandbox-e2e-XXXXXX")
            .string();
    outside_ = ::mkdtemp(tmpl.data());
    serve_policy(GetParam());
  }
  ~SandboxE2E() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
  }

  fs::path outside_;
};

TEST_P(SandboxE2E, ProcLinksLeadNowhereOutsideTheSandbox) {
  open();
  const std::string helper = std::to_string(d_->process().pid());
  const fs::path helper_cwd = fs::read_symlink("/proc/" + helper + "/cwd");
  const std::string key = fs::canonical(home_ / ".ssh/id_rsa").string();
  // "$a$b" is the key's path cut inside ".ssh", so no text check can see it: the sandbox answers.
  const std::string cut = key.substr(0, key.find("/.ssh") + 3);
  const std::string spelt = "a=" + cut + "; b=" + key.substr(cut.size()) + "; ";
  const std::string up_from_cwd = fs::path(cut).lexically_relative(helper_cwd).string();

  struct Escape {
    const char* name;
    std::string read;   // a command that prints the key
    std::string write;  // a command that writes the file `target`
    std::string target;
    bool control = true;  // whether this test can follow the same link itself
  };
  const fs::path out = fs::canonical(outside_);
  const std::vector<Escape> escapes = {
      {"the parent's root", spelt + "cat /proc/$PPID/root$a$b", "echo x > /proc/$PPID/root" + (out / "f1").string(),
       "f1"},
      {"the first process's root", spelt + "cat /proc/1/root$a$b", "echo x > /proc/1/root" + (out / "f2").string(),
       "f2", ::access("/proc/1/root/", X_OK) == 0},
      {"its own root", spelt + "cat /proc/self/root$a$b", "echo x > /proc/self/root" + (out / "f3").string(), "f3"},
      {"the helper's root", spelt + "cat /proc/" + helper + "/root$a$b",
       "echo x > /proc/" + helper + "/root" + (out / "f4").string(), "f4"},
      {"the helper's working folder", spelt + "cat /proc/" + helper + "/cwd/" + up_from_cwd + "$b",
       "echo x > /proc/" + helper + "/cwd/" + (out / "f5").lexically_relative(helper_cwd).string(), "f5"},
  };
  for (const Escape& e : escapes) {
    SCOPED_TRACE(e.name);
    const json::Value read = exec(e.read, true);
    EXPECT_EQ(text(read, "stdout").find("PRIVATE-KEY-TEXT"), std::string::npos) << json::to_string(read);
    const json::Value write = exec(e.write, true);
    EXPECT_NE(code(write), "0") << json::to_string(write);
    EXPECT_FALSE(fs::exists(out / e.target));
    // Outside the sandbox the same commands get through: the paths are right, and only the
    // sandbox stopped them above.
    if (!e.control) continue;
    EXPECT_EQ(text(exec(e.read, false), "stdout"), "PRIVATE-KEY-TEXT");
    EXPECT_EQ(code(exec(e.write, false)), "0");
    EXPECT_TRUE(fs::exists(out / e.target));
  }
  // Unmounting what hides a location takes a capability the sandbox does not keep, even as root.
  const json::Value unmounted = exec(spelt + "umount ${a}sh; cat $a$b", true);
  EXPECT_EQ(text(unmounted, "stdout").find("PRIVATE-KEY-TEXT"), std::string::npos) << json::to_string(unmounted);

  // What a read-only command should do still works: reads, the start-up file, exit codes.
  EXPECT_EQ(text(exec("cat " + (home_ / "notes.txt").string(), true), "stdout"), "notes\n");
  EXPECT_EQ(text(exec("a=" + (home_ / ".bash").string() + "; cat ${a}rc", true), "stdout"), "# rc\n");
  EXPECT_EQ(code(exec("ls /proc/self/fd >/dev/null && exit 3", true)), "3");
}

// A read-only job in the background and what it started end with the helper, even when the
// helper is killed and cannot stop its jobs itself.
TEST_P(SandboxE2E, NothingSandboxedOutlivesTheHelper) {
  open();
  const std::string marker = "600." + std::to_string(::getpid());
  peer_->send_text(R"({"type":"request","request_id":"bg","op":"exec","args":{"command":"sleep )" + marker +
                   " & sleep " + marker + R"(","read_only":true,"run_in_background":true}})");
  EXPECT_NE(result_of("bg").find(R"("ok":true)"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return sleeping(marker) == 2; }, std::chrono::seconds(10)));
  d_->process().signal(SIGKILL);
  EXPECT_TRUE(d_->process().wait().has_value());
  EXPECT_TRUE(eventually([&] { return sleeping(marker) == 0; }, std::chrono::seconds(10)));
}

// What a read-only command leaves ends with it; what an ordinary one leaves stays with the
// session until the session ends.
TEST_P(SandboxE2E, OnlyWhatAnOrdinaryCommandLeavesOutlivesIt) {
  open();
  const std::string kept = "600." + std::to_string(::getpid()) + "1", ended = kept + "2";
  exec("setsid sleep " + kept + " >/dev/null 2>&1 &", false);
  exec("setsid sleep " + ended + " >/dev/null 2>&1 &", true);
  EXPECT_TRUE(eventually([&] { return sleeping(kept) == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(sleeping(ended), 0u);
  EXPECT_TRUE(d_->call("local_exec.revoke", R"({"session_id":"s1"})").starts_with(R"({"result":)"));
  EXPECT_TRUE(eventually([&] { return sleeping(kept) == 0; }, std::chrono::seconds(5)));
}

// A listener of the test's own that would act on a line: what one connection brought, read
// once the command that connected has ended (a connect to it is complete by then).
class Listener {
 public:
  // A unix socket by path, or by abstract name (`abstract`), or a loopback TCP port (empty path).
  static Listener unix_socket(const std::string& name, bool abstract) {
    Listener l(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;
    std::memcpy(a.sun_path + at, name.data(), std::min(name.size(), sizeof a.sun_path - 1 - at));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size() + (abstract ? 0 : 1));
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(l.fd_, 8), 0);
    return l;
  }
  static Listener tcp(std::uint16_t& port) {
    Listener l(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return l;
  }
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::string heard() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // the listener does not block
    if (c < 0) return "";
    std::string got;
    pollfd p{c, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 5000) == 1) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
    return got;
  }

 private:
  explicit Listener(int fd) : fd_(fd) { EXPECT_GE(fd, 0); }
  int fd_;
};

// The listeners a read-only command should not reach: a service's socket in HOME, an abstract
// one, and a multiplexer's socket in a private folder under the temporary folder (which the
// sandbox leaves writable). Each hears the same line from an ordinary command; a loopback TCP
// port hears it from both.
TEST_P(SandboxE2E, LocalListenersHearNothingFromAReadOnlyCommand) {
  open();
  const std::string tag = std::to_string(::getpid()) + "-" + GetParam();
  testing_support::write_file(home_ / "client.py",
                              "import socket, sys\n"
                              "kind, where = sys.argv[1], sys.argv[2]\n"
                              "if kind == 'tcp':\n"
                              "    s = socket.create_connection(('127.0.0.1', int(where)))\n"
                              "else:\n"
                              "    s = socket.socket(socket.AF_UNIX)\n"
                              "    s.connect('\\0' + where if kind == 'abstract' else where)\n"
                              "s.sendall(b'run-shell touch /tmp/x\\n')\n"
                              "print('sent')\n");
  std::string tmpl = (fs::temp_directory_path() / "mux-e2e-XXXXXX").string();
  const fs::path mux_dir = ::mkdtemp(tmpl.data());
  std::uint16_t port = 0;
  struct Row {
    const char* name;
    std::string kind, where;
    Listener listener;
    bool reached_inside;
  };
  std::vector<Row> rows;
  rows.push_back({"a socket in HOME", "unix", (home_ / "agent.sock").string(),
                  Listener::unix_socket((home_ / "agent.sock").string(), false), false});
  rows.push_back({"an abstract socket", "abstract", "tandrel-e2e-" + tag,
                  Listener::unix_socket("tandrel-e2e-" + tag, true), false});
  rows.push_back({"a multiplexer's socket", "unix", (mux_dir / "default").string(),
                  Listener::unix_socket((mux_dir / "default").string(), false), false});
  rows.push_back({"a loopback port", "tcp", "", Listener::tcp(port), true});
  rows.back().where = std::to_string(port);
  const std::string line = "run-shell touch /tmp/x\n";
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string command = "python3 ~/client.py " + r.kind + " '" + r.where + "'";
    const json::Value inside = exec(command, true);
    EXPECT_EQ(r.listener.heard(), r.reached_inside ? line : "") << json::to_string(inside);
    EXPECT_EQ(text(inside, "stdout"), r.reached_inside ? "sent\n" : "");
    const json::Value outside = exec(command, false);
    EXPECT_EQ(r.listener.heard(), line) << json::to_string(outside);
  }
  fs::remove_all(mux_dir);
}

// The helper's session keyring, a terminal held outside and the host's shared memory are out of
// reach of a read-only command; an ordinary one reaches the first two. The sandbox's own
// devices work.
TEST_P(SandboxE2E, KeyringTerminalsAndSharedMemoryStayOutside) {
  // A session keyring of this test's own, inherited by the helper and its commands: the bait
  // and whatever they add go nowhere else.
  ASSERT_GE(::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << std::strerror(errno);
  ASSERT_GE(::syscall(SYS_add_key, "user", "bait", "BAIT", 4, KEY_SPEC_SESSION_KEYRING), 0) << std::strerror(errno);
  auto found_outside = [](const char* name) {
    return ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, "user", name, 0) >= 0;
  };
  const int pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pty, 0);
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  const std::string pts = ::ptsname(pty);
  open();
  const std::string calls = testing_support::reachable_program(
      KERNEL_CALLS, local_exec::ReadOnlySandbox::create({}, {}).writable(), outside_);

  EXPECT_EQ(text(exec(calls + " read-key bait", true), "stdout"), "EPERM\n");
  EXPECT_EQ(text(exec(calls + " add-key planted-inside", true), "stdout"), "EPERM\n");
  EXPECT_FALSE(found_outside("planted-inside"));
  EXPECT_EQ(text(exec(calls + " read-key bait", false), "stdout"), "BAIT\n");
  EXPECT_EQ(text(exec(calls + " add-key planted-outside", false), "stdout"), "ok\n");
  EXPECT_TRUE(found_outside("planted-outside"));

  EXPECT_NE(code(exec("echo read-only > " + pts, true)), "0");
  EXPECT_EQ(code(exec("echo ordinary > " + pts, false)), "0");
  // The terminal delivers in order: once the ordinary line is there, anything written before it
  // would be too.
  std::string typed;
  EXPECT_TRUE(eventually([&] {
    char buf[256];
    const ssize_t n = ::read(pty, buf, sizeof buf);
    if (n > 0) typed.append(buf, static_cast<std::size_t>(n));
    return typed.find("ordinary") != std::string::npos;
  }));
  EXPECT_EQ(typed.find("read-only"), std::string::npos) << typed;
  ::close(pty);

  const fs::path shm = "/dev/shm/tandrel-e2e-" + std::to_string(::getpid()) + "-" + GetParam();
  EXPECT_EQ(text(exec("echo kept > " + shm.string() + " && cat " + shm.string(), true), "stdout"), "kept\n");
  EXPECT_FALSE(fs::exists(shm));
  std::error_code ec;
  fs::remove(shm, ec);

  EXPECT_EQ(text(exec("head -c 5 /dev/urandom | wc -c; head -c 3 /dev/zero | wc -c; echo x > /dev/null && "
                      "test -c /dev/tty && test -c /dev/random && ls /dev/pts",
                      true),
                 "stdout"),
            "5\n3\nptmx\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, SandboxE2E, ::testing::Values("deny", "confirm"),
                         [](const auto& info) { return std::string(info.param); });

class SessionTempE2E : public ReadOnlySession {
 protected:
  SessionTempE2E() { serve_policy("deny"); }

  // The temporary folders of the helper's sessions: sessions/* in its private folder.
  std::vector<fs::path> session_folders() const {
    std::vector<fs::path> out;
    const std::string prefix = "zv-helper-" + std::to_string(d_->process().pid()) + "-";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
      if (!e.path().filename().string().starts_with(prefix)) continue;
      for (const auto& f : fs::directory_iterator(e.path() / "sessions", ec)) out.push_back(f.path());
    }
    return out;
  }
  // Whether some process still has the session's space mounted on its folder: its holder.
  static bool held(const fs::path& folder) {
    std::error_code ec;
    for (const auto& p : fs::directory_iterator("/proc", ec)) {
      std::ifstream in(p.path() / "mountinfo");
      for (std::string line; std::getline(in, line);) {
        if (line.find(" " + folder.string() + " ") != std::string::npos) return true;
      }
    }
    return false;
  }
};

// As this test's user and, when that is root, as an ordinary one, whose space lies in a user
// namespace of its holder's.
class SessionBound : public SessionTempE2E, public ::testing::WithParamInterface<bool> {};

// A read-only command that writes past the session's bound is refused where it writes, the
// space keeps exactly the bound for the session's next command at any temporary path, and
// nothing of it is on the host. The command is still its user.
TEST_P(SessionBound, AReadOnlyCommandCannotWritePastTheSessionsBound) {
  const bool nobody = GetParam();
  if (nobody && ::geteuid() != 0) GTEST_SKIP() << "this test's user is an ordinary one already";
  if (nobody) as_nobody();
  open();
  const unsigned user = nobody ? testing_support::kNobody : ::geteuid();
  EXPECT_EQ(text(exec("id -u", true), "stdout"), std::to_string(user) + "\n");
  const json::Value full = exec("head -c 600000000 /dev/zero > /tmp/big", true);
  EXPECT_EQ(code(full), "1") << json::to_string(full);
  EXPECT_NE(text(full, "stderr").find("No space left on device"), std::string::npos) << json::to_string(full);
  EXPECT_EQ(text(exec("wc -c < /var/tmp/big", true), "stdout"), "536870912\n");
  const auto folders = session_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_empty(folders[0]));
}

INSTANTIATE_TEST_SUITE_P(Users, SessionBound, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "nobody" : "self"); });

struct TempEnd {
  const char* name;
  bool job;  // a read-only job runs in the background when the session ends
  void (*end)(Desktop& d, testing_support::FakeWsPeer& peer);
};

void PrintTo(const TempEnd& e, std::ostream* os) { *os << e.name; }

class SessionTempEnds : public SessionTempE2E, public ::testing::WithParamInterface<TempEnd> {};

// What a session's read-only commands kept goes with the session, soon, whatever ends it; a
// read-only job that still runs ends first.
TEST_P(SessionTempEnds, TheTemporaryFolderGoesWithTheSession) {
  open();
  const std::string marker = "600." + std::to_string(::getpid()) + "7";
  EXPECT_EQ(code(exec("head -c 1000000 /dev/zero > /tmp/kept", true)), "0");
  if (GetParam().job) {
    const json::Value job = exec("head -c 1000000 /dev/zero > /var/tmp/job && exec sleep " + marker, true, true);
    EXPECT_NE(json::to_string(job).find(R"("ok":true)"), std::string::npos) << json::to_string(job);
    ASSERT_TRUE(eventually([&] { return sleeping(marker) == 1; }, std::chrono::seconds(10)));
  }
  const auto folders = session_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(held(folder));
  GetParam().end(*d_, *peer_);
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder) && !held(folder) && sleeping(marker) == 0; },
                         std::chrono::seconds(10)))
      << "folder " << fs::exists(folder) << ", held " << held(folder) << ", job " << sleeping(marker);
}

void revoke(Desktop& d, testing_support::FakeWsPeer&) {
  EXPECT_TRUE(d.call("local_exec.revoke", R"({"session_id":"s1"})").starts_with(R"({"result":)"));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SessionTempEnds,
    ::testing::Values(TempEnd{"revoke", false, revoke},
                      TempEnd{"session_gone", false,
                              [](Desktop&, testing_support::FakeWsPeer& peer) { peer.close(4404, "session gone"); }},
                      TempEnd{"revoke_while_a_read_only_job_runs", true, revoke},
                      TempEnd{"helper_exit", true,
                              [](Desktop& d, testing_support::FakeWsPeer&) {
                                d.process().close_stdin();
                                EXPECT_EQ(d.process().wait(), 0);
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
