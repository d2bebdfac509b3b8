// What the programs the helper starts hold, through the real binary while it is signed in with
// live server connections: every kind of child (agents and their probes, commands in and out of
// the sandbox, a background job and its preview restart, an MCP program, git) lists its
// descriptors, and only the three standard streams are there. The helper's own descriptors are
// all close-on-exec.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "loopback_port.h"
#include "registered_machine.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::FakeWsPeer;
using testing_support::Reply;
using testing_support::TempDir;

// Python that lists the descriptors the program was started with (those still open once the
// listing's own directory descriptor is closed) as "kind|0 1 2|mnt:[…]|3=target …", and keeps
// the line in a file of `folder` when it can (not inside the read-only sandbox).
std::string record_source(const fs::path& folder) {
  return "import os, sys\n"
         "def record(kind):\n"
         "    fds = []\n"
         "    for n in os.listdir('/proc/self/fd'):\n"
         "        try:\n"
         "            os.fstat(int(n))\n"
         "        except OSError:\n"
         "            continue\n"
         "        try:\n"
         "            t = os.readlink('/proc/self/fd/' + n)\n"
         "        except OSError:\n"
         "            t = '?'\n"
         "        fds.append((int(n), t))\n"
         "    fds.sort()\n"
         "    line = '|'.join([kind, ' '.join(str(fd) for fd, _ in fds), os.readlink('/proc/self/ns/mnt'),\n"
         "                     ' '.join(str(fd) + '=' + t for fd, t in fds if fd > 2)])\n"
         "    try:\n"
         "        with open(os.path.join('" + folder.string() + "', kind + '.' + str(os.getpid())), 'w') as f:\n"
         "            f.write(line + '\\n')\n"
         "    except OSError:\n"
         "        pass\n"
         "    return line\n";
}

// One program for every agent name and for git: it records what it was started as ("claude" with
// "--version" is "claude-version"), then acts the part just enough: a version, an agent session
// that lives until its input ends, an MCP program likewise, a command that prints its record.
std::string lister_source(const fs::path& folder) {
  return "#!/usr/bin/python3\n" + record_source(folder) +
         "name = os.path.basename(sys.argv[0])\n"
         "args = sys.argv[1:]\n"
         "if name == 'fd-lister':\n"
         "    kind = args[0]\n"
         "elif '--version' in args:\n"
         "    kind = name + '-version'\n"
         "elif '--no-session-persistence' in args:\n"
         "    kind = name + '-models'\n"
         "elif '-p' in args:\n"
         "    kind = name + '-session'\n"
         "else:\n"
         "    kind = name\n"
         "line = record(kind)\n"
         "if kind.endswith('-version'):\n"
         "    print('2.1.310 (Claude Code)')\n"
         "elif kind.endswith('-session') or kind == 'mcp':\n"
         "    for _ in sys.stdin:\n"
         "        pass\n"
         "elif name == 'git':\n"
         "    sys.exit(1)\n"
         "else:\n"
         "    print(line)\n";
}

struct Record {
  std::string fds;        // "0 1 2"
  std::string mount_ns;   // "mnt:[…]"
  std::string detail;     // what each descriptor above 2 is
};

std::optional<Record> parse_record(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (std::size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) parts.push_back(line.substr(at, bar - at));
  parts.push_back(line.substr(at));
  if (parts.size() != 4) return std::nullopt;
  while (!parts[3].empty() && parts[3].back() == '\n') parts[3].pop_back();
  return Record{parts[1], parts[2], parts[3]};
}

class ChildDescriptorsE2E : public ::testing::Test {
 protected:
  ChildDescriptorsE2E() {
    fs::create_directories(work_);
    fs::create_directories(fds_);
    const std::string lister = lister_source(fds_);
    for (const char* name : {"fd-lister", "claude", "pi", "opencode", "dsh", "git"}) {
      testing_support::write_file(bin_ / name, lister);
      fs::permissions(bin_ / name, fs::perms(0755));
    }
    testing_support::serve_registered_machine(server_);
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"global",)"
                                    R"("sensitive_paths_mode":"deny"}})"));
    server_.on("POST", "/machine/v1/exec-records", Reply::json(200, "{}"));
    // A local run of session S1.
    server_.on("GET", "/v1/sessions/S1", Reply::json(200, R"({"id":"S1","control_side":"local","control_epoch":3})"));
    server_.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-1","control_epoch":3})"));
    server_.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
    // One file request whose answer asks git, then polls that never answer.
    server_.push("POST", "/machine/v1/file-requests",
                 Reply::json(200, R"({"requests":[{"request_id":"g1","project_id":"p1","op":"commits"}]})"));
    server_.on("POST", "/machine/v1/file-requests", Reply::never());
    server_.on("POST", "/machine/v1/file-results", Reply::json(200, "{}"));
    auto store = store::Store::open(data_ / "helper.sqlite3");
    EXPECT_TRUE(store && store->put("sync_device:u1", std::string("d1")));
    EXPECT_TRUE(store && store->put("local_exec.workdir.p1", work_.string()));
  }

  // Signed in, registered and the machine known, with the forward connection and the session's
  // exec channel up.
  void open() {
    d_ = std::make_unique<Desktop>(
        TANDREL_BINARY,
        std::map<std::string, std::string>{{"PATH", bin_.string() + ":/usr/bin:/bin"},
                                           {"HOME", home_.string()},
                                           {"SHELL", "/bin/sh"},
                                           {"TANDREL_LOG", "info,local_exec=debug"}},
        std::vector<std::string>{"ANTHROPIC_API_KEY", "OPENAI_API_KEY"}, 20s);
    d_->init(data_, server_.base_url());
    d_->sign_in("tok", "u1");
    ASSERT_TRUE(d_->call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")"));
    d_->sign_in("tok", "u1");  // registered now: this sign-in learns the machine
    ASSERT_TRUE(d_->call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + work_.string() + "\"}")
                    .starts_with(R"({"result":)"));
    ASSERT_TRUE(d_->call("local_exec.start", R"({"session_id":"s1"})").starts_with(R"({"result":{"session_id":"s1")"));
    while (!peer_ || !forward_) {
      auto next = server_.next_ws(10s);
      ASSERT_TRUE(next) << d_->process().stderr_text();
      if (next->handshake().path() == "/exec") {
        peer_ = next;
      } else {
        forward_ = next;
        forward_->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":2000}})");
      }
    }
    ASSERT_TRUE(peer_->next());  // the ticket
    ASSERT_TRUE(peer_->next());  // the hello
    peer_->send_text(R"({"type":"welcome","protocol":"zv-exec/2"})");
  }
  void request(const std::string& id, const std::string& args) {
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"exec","args":)" + args + "}");
  }
  // The next text frame that starts with `prefix` and names the id, or "<none>".
  std::string frame(const std::string& prefix, const std::string& id) {
    for (;;) {
      auto m = peer_->next(30s);
      if (!m || m->kind != FakeWsPeer::Message::Text) return "<none>";
      if (m->data.starts_with(prefix) && m->data.find("\"" + id + "\"") != std::string::npos) return m->data;
    }
  }
  // The record a command printed as its standard output.
  std::optional<std::string> printed(const std::string& id) {
    const std::string result = frame(R"({"type":"result")", id);
    auto v = json::parse(result);
    const json::Value* out = v ? v->find("stdout") : nullptr;
    if (!out || !out->is_string()) {
      ADD_FAILURE() << id << ": " << result;
      return std::nullopt;
    }
    return out->as_string();
  }
  // The first record of that kind kept in the folder.
  std::optional<std::string> kept(const std::string& kind) {
    std::optional<std::string> line;
    eventually(
        [&] {
          for (const auto& e : fs::directory_iterator(fds_)) {
            if (e.path().stem() == kind) line = testing_support::read_file(e.path());
          }
          return line && !line->empty();
        },
        30s);
    return line;
  }
  std::string helper_fd_dir() const { return "/proc/" + std::to_string(d_->process().pid()) + "/fd"; }

  TempDir tmp_;
  fs::path bin_ = tmp_ / "bin";
  fs::path fds_ = tmp_ / "fds";
  fs::path data_ = tmp_ / "data";
  fs::path home_ = tmp_ / "home";
  fs::path work_ = home_ / "work";
  FakeServer server_;
  std::unique_ptr<Desktop> d_;
  std::shared_ptr<FakeWsPeer> peer_;
  std::shared_ptr<FakeWsPeer> forward_;
};

TEST_F(ChildDescriptorsE2E, EveryKindOfChildGetsOnlyItsStandardStreams) {
  const std::uint16_t port = testing_support::free_loopback_port();
  // A server for the background job and the preview restart: the first start records itself
  // as the job, the restart as the restart.
  testing_support::write_file(work_ / "srv.py", record_source(fds_) +
                                                    "kind = 'preview' if os.path.exists('ran') else 'background'\n"
                                                    "record(kind)\n"
                                                    "open('ran', 'w').close()\n"
                                                    "open('pid', 'w').write(str(os.getpid()))\n"
                                                    "import socket, time\n"
                                                    "s = socket.socket()\n"
                                                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                                                    "s.listen(5)\n"
                                                    "time.sleep(60)\n");
  open();
  ASSERT_TRUE(peer_ && forward_);

  // The helper's own side: its server connections are there, and every descriptor above the
  // standard streams is close-on-exec.
  std::size_t sockets = 0;
  for (const auto& e : fs::directory_iterator(helper_fd_dir())) {
    std::error_code ec;
    sockets += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
    const int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    const std::string info = testing_support::read_file("/proc/" + std::to_string(d_->process().pid()) + "/fdinfo/" +
                                                        e.path().filename().string());
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_TRUE(flags & 02000000) << "descriptor " << fd << " (" << fs::read_symlink(e.path(), ec) << ") is inherited";
  }
  EXPECT_GE(sockets, 2u) << "the forward connection and the exec channel";

  // The probes of all agents at once, a model listing, an agent session.
  EXPECT_TRUE(d_->call("harness.detect", "{}").starts_with(R"({"result":)"));
  (void)d_->call("harness.models", R"({"kind":"claude_code","refresh":true})");
  const std::string run = d_->call("local_run.start", R"({"session_id":"S1","harness":"claude_code",)"
                                                      R"("initial_message":{"clientMsgId":"m1","session_id":"S1","text":"hi"}})");
  EXPECT_TRUE(run.starts_with(R"({"result":{"run_id":"r-1")")) << run;

  // Commands out of and in the sandbox.
  const std::string lister = (bin_ / "fd-lister").string();
  request("plain", R"({"command":"python3 )" + lister + R"( plain"})");
  const auto plain = printed("plain");
  request("sandboxed", R"({"command":"python3 )" + lister + R"( sandboxed","read_only":true})");
  const auto sandboxed = printed("sandboxed");

  // An MCP program for the cloud.
  peer_->send_text(R"({"type":"mcp_open","stream_id":"m1","source":"shared","name":"lister","mcp":{"transport":"stdio",)"
                   R"("command":"/usr/bin/python3","args":[")" + lister + R"(","mcp"]}})");
  EXPECT_EQ(frame(R"({"type":"mcp_)", "m1"), R"({"type":"mcp_opened","stream_id":"m1"})") << d_->process().stderr_text();

  // A background job, then its restart as a preview.
  request("srv", R"({"command":"exec python3 srv.py )" + std::to_string(port) + R"(","run_in_background":true})");
  ASSERT_TRUE(eventually([&] { return testing_support::loopback_listening(port); }, 15s));
  ASSERT_TRUE(eventually([&] { return d_->process().stderr_text().find("preview launch recorded") != std::string::npos; },
                         15s));
  ::kill(std::stoi(testing_support::read_file(work_ / "pid")), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !testing_support::loopback_listening(port); }, 10s));
  const std::string restarted = d_->call("local_exec.preview_restart",
                                         R"({"session_id":"s1","port":)" + std::to_string(port) + R"(,"wait_seconds":20})");
  EXPECT_NE(restarted.find(R"("status":"started")"), std::string::npos) << restarted;

  const std::string helper_ns = fs::read_symlink("/proc/" + std::to_string(d_->process().pid()) + "/ns/mnt").string();
  struct Case {
    const char* start;
    std::optional<std::string> line;
    bool sandboxed;
  };
  const Case cases[] = {
      {"agent session", kept("claude-session"), false},
      {"version probe of the hostable agent", kept("claude-version"), false},
      {"version probe of another agent", kept("opencode-version"), false},
      {"model listing", kept("claude-models"), false},
      {"command", plain, false},
      {"read-only command in the sandbox", sandboxed, true},
      {"MCP program", kept("mcp"), false},
      {"background job", kept("background"), false},
      {"preview restart", kept("preview"), false},
      {"git query", kept("git"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_TRUE(c.line) << "never started";
    auto r = parse_record(*c.line);
    ASSERT_TRUE(r) << *c.line;
    EXPECT_EQ(r->fds, "0 1 2") << r->detail;
    EXPECT_EQ(r->mount_ns != helper_ns, c.sandboxed) << "ran in the sandbox or not";
  }
}

}  // namespace
