// The machine policy as a cloud session meets it through the real binary, the loopback fake
// server as the cloud and its runner: refused sensitive paths and commands, questions of consent
// raced between the cloud user and the desktop user, and the exec records of finished requests.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "registered_machine.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::FakeWsPeer;
using testing_support::Reply;
using testing_support::TempDir;

class ExecPolicyE2E : public ::testing::Test {
 protected:
  ExecPolicyE2E() {
    fs::create_directories(work_);
    testing_support::write_file(home_ / ".ssh/id_rsa", "KEY");
    testing_support::write_file(home_ / ".aws/credentials", "AWS");
    testing_support::write_file(home_ / "notes.txt", "n");
    testing_support::serve_registered_machine(server_);
    server_.on("POST", "/machine/v1/exec-records", Reply::json(200, "{}"));
  }

  // Signed in, registered, the machine known (unless `machine_known_` is off); the session
  // started with the policy that the channel's open answer carries (`open_extra` adds members to
  // that answer).
  void open(const std::string& mode, const std::string& welcome, const std::string& open_extra = "") {
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"global",)"
                                    R"("sensitive_paths_mode":")" + mode + R"("})" + open_extra + "}"));
    d_ = std::make_unique<Desktop>(std::map<std::string, std::string>{{"HOME", home_.string()}, {"SHELL", "/bin/sh"}});
    d_->init(tmp_.path() / "data", server_.base_url());
    d_->sign_in("tok", "u1");
    ASSERT_TRUE(d_->call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")"));
    d_->sign_in("tok", "u1");  // registered now: this sign-in learns the machine
    if (machine_known_) {
      ASSERT_TRUE(d_->call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + work_.string() + "\"}")
                      .starts_with(R"({"result":)"));
      ASSERT_TRUE(d_->call("local_exec.start", R"({"session_id":"s1"})").starts_with(R"({"result":{"session_id":"s1")"));
    } else {  // the folder's replica needs the machine; the user's grant does not
      const std::string granted = d_->call(
          "local_exec.authorize", R"({"session_id":"s1","scope":"project","path":")" + work_.string() + "\"}");
      ASSERT_TRUE(granted.starts_with(R"({"result":{"session_id":"s1")")) << granted;
    }
    peer_ = accept();
    ASSERT_TRUE(peer_) << d_->process().stderr_text();
    peer_->send_text(welcome);
  }
  std::shared_ptr<FakeWsPeer> accept() {
    std::shared_ptr<FakeWsPeer> peer;
    while (!peer) {
      auto next = server_.next_ws(std::chrono::seconds(10));
      if (!next) return nullptr;
      if (next->handshake().path() == "/exec") peer = next;  // not the run-event forwarding
    }
    EXPECT_EQ(next_frame(*peer, ""), R"({"ticket":"tk-1"})");
    hello_ = next_frame(*peer, "hello");
    EXPECT_EQ(hello_.find(R"("machine_id":"m1")") != std::string::npos, machine_known_) << hello_;
    return peer;
  }
  // The next text frame of the given type (any frame but pings for ""), or "<none>".
  static std::string next_frame(FakeWsPeer& peer, const std::string& type,
                                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    for (;;) {
      auto m = peer.next(limit);
      if (!m) return "<none>";
      if (m->kind == FakeWsPeer::Message::Closed) return "<closed " + std::to_string(m->close_code) + ">";
      if (m->data.starts_with(R"({"type":"ping")")) continue;
      if (type.empty() || m->data.starts_with(R"({"type":")" + type + "\"")) return m->data;
    }
  }
  void request(const std::string& id, const std::string& op, const std::string& args) {
    ASSERT_TRUE(peer_) << "no channel: the session did not start";
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":")" + op + R"(","args":)" + args + "}");
  }
  std::string result(const std::string& id) {
    if (!peer_) return "<none>";
    for (;;) {
      std::string r = next_frame(*peer_, "result");
      if (r == "<none>" || r.find(R"("request_id":")" + id + "\"") != std::string::npos) return r;
    }
  }
  std::string canon(const fs::path& p) const { return fs::canonical(p).string(); }
  std::string home() const { return canon(home_); }
  static std::string data_of(const std::string& note) {
    const json::Value v = testing_support::json_of(note);
    const json::Value* data = v.find("data");
    EXPECT_TRUE(data) << note;
    return data ? json::to_string(*data) : std::string();
  }

  TempDir tmp_;
  FakeServer server_;
  fs::path home_ = tmp_.path() / "home";
  fs::path work_ = home_ / "work";
  std::unique_ptr<Desktop> d_;
  std::shared_ptr<FakeWsPeer> peer_;
  std::string hello_;
  bool machine_known_ = true;
};

TEST_F(ExecPolicyE2E, DenyModeRefusesSensitivePathsAndCommands) {
  open("deny", R"({"type":"welcome"})");
  const std::string h = home();
  request("r1", "read", R"({"file_path":")" + h + R"(/.SSH/id_rsa"})");
  EXPECT_TRUE(result("r1").starts_with(
      R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：)" + h +
      R"(/.SSH/id_rsa"})"));

  struct Case {
    std::string command, cwd;
    bool refused;
  };
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", "", true},
      {"ls ~/.s*", "", true},
      {"tar czf x.tgz ~", "", true},
      {"cat ~/.sshx", "", false},
      {"cat .aws/credentials", "", false},
      {"cat .aws/credentials", h, true},
      {"cd ~ && cat .aws/credentials", "", true},
      {"cd ~/ && cat .ssh/id_rsa", "", true},
      {"cd -- && cat .ssh/id_rsa", "", true},
      {"cd ${HOME}/ && cat .aws/credentials", "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "c" + std::to_string(n++);
    std::string args = R"({"command":")" + c.command + "\"";
    if (!c.cwd.empty()) {
      request(id + "cd", "exec", R"({"command":"cd )" + c.cwd + R"("})");
      ASSERT_NE(result(id + "cd").find(R"("ok":true)"), std::string::npos);
    }
    request(id, "exec", args + "}");
    const std::string r = result(id);
    const std::string row1 = R"("error":{"code":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)";
    if (!c.refused) {
      EXPECT_EQ(r.find(R"("code":"path_denied")"), std::string::npos) << c.command << ": " << r;
    } else if (c.command.find(".aws") != std::string::npos) {
      EXPECT_NE(r.find(row1 + h + R"(/.aws"})"), std::string::npos) << c.command << ": " << r;
    } else {
      EXPECT_NE(r.find(row1 + h + R"(/.ssh"})"), std::string::npos) << c.command << ": " << r;
    }
    if (!c.cwd.empty()) {
      request(id + "back", "exec", R"({"command":"cd )" + canon(work_) + R"("})");
      ASSERT_NE(result(id + "back").find(R"("ok":true)"), std::string::npos);
    }
  }

  // Walks leave the sensitive entries out without asking anyone.
  request("g1", "glob", R"({"pattern":"**/*","path":")" + h + R"("})");
  const std::string listed = result("g1");
  EXPECT_NE(listed.find("notes.txt"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(".ssh"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(".aws"), std::string::npos) << listed;
  request("g2", "grep", R"({"pattern":"KEY|AWS","path":")" + h + R"("})");
  const std::string grepped = result("g2");
  EXPECT_NE(grepped.find(R"("ok":true)"), std::string::npos) << grepped;
  EXPECT_EQ(grepped.find("id_rsa"), std::string::npos) << grepped;
  EXPECT_FALSE(d_->saw(R"({"event":"local_exec.confirm")", std::chrono::milliseconds(200)));
}

// The machine is not known yet ("/v1/me" fails): the session runs under its channel's policy all
// the same. Once the identity comes, the same connection answers as before and its questions
// reach the desktop.
TEST_F(ExecPolicyE2E, BeforeTheMachineIsKnownThePolicyHoldsAndTheDesktopRouteComesLater) {
  server_.on("GET", "/v1/me", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  machine_known_ = false;
  open("deny", R"({"type":"welcome"})");
  const std::string h = home();
  EXPECT_NE(hello_.find(R"("roots":[")" + h + R"(","/"])"), std::string::npos) << hello_;
  auto refusals = [&](const std::string& round) {
    request(round + "x", "exec", R"({"command":"cat ~/.ssh/id_rsa"})");
    EXPECT_TRUE(result(round + "x").starts_with(R"({"type":"result","request_id":")" + round +
                                                 R"(x","ok":false,"error":{"code":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" +
                                                 h + R"(/.ssh"})"));
    request(round + "r", "read", R"({"file_path":")" + h + R"(/.ssh/id_rsa"})");
    EXPECT_TRUE(result(round + "r").starts_with(R"({"type":"result","request_id":")" + round +
                                                 R"(r","ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：)" +
                                                 h + R"(/.ssh/id_rsa"})"));
  };
  refusals("before");

  // The identity answers now; the first lookup installs M3.
  server_.on("GET", "/v1/me", Reply::json(200, R"({"workspace_id":"w1"})"));
  ASSERT_TRUE(d_->call("local_exec.policy").starts_with(R"({"result":)"));
  refusals("after");

  // A new sensitive mode applies on the same connection, and the question goes to the desktop.
  server_.on("PATCH", "/v1/workspaces/w1/machines/m1/policy",
             Reply::json(200, R"({"exec_enabled":true,"exec_scope":"global","sensitive_paths_mode":"confirm"})"));
  ASSERT_TRUE(d_->call("local_exec.policy_set", R"({"sensitive_paths_mode":"confirm"})").starts_with(R"({"result":)"));
  request("c1", "read", R"({"file_path":")" + h + R"(/.aws/credentials"})");
  auto note = d_->next_event(R"({"event":"local_exec.confirm")");
  ASSERT_TRUE(note);
  const std::string did = json::parse(*note)->find("data")->find("id")->as_string();
  EXPECT_EQ(data_of(*note), R"({"id":")" + did +
                                R"(","session_id":"s1","path":"~/.aws/credentials","op":"read","reason":"Agent 需要读取 AWS 凭据。",)"
                                R"("timeout_ms":60000})");
  EXPECT_EQ(d_->call("local_exec.confirm_answer", R"({"id":")" + did + R"(","allow":true})"), R"({"result":{}})");
  EXPECT_NE(result("c1").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(server_.next_ws(std::chrono::milliseconds(200)), nullptr) << "nothing reconnected";
}

// Both people are asked at once: the desktop's answer lets the read go on and the cloud hears
// who decided; a cloud answer first withdraws the desktop's copy; late answers find nothing.
TEST_F(ExecPolicyE2E, ConfirmModeAsksTheCloudAndTheDesktopAndTheFirstAnswerWins) {
  open("confirm", R"({"type":"welcome","remote_confirm":true})");
  request("r1b", "read", R"({"file_path":")" + home() + R"(/.aws/credentials"})");

  const std::string confirm = next_frame(*peer_, "confirm");
  auto cf = json::parse(confirm);
  ASSERT_TRUE(cf) << confirm;
  const std::string cid = cf->find("confirm_id")->as_string();
  EXPECT_TRUE(cid.starts_with("cf_1_") && cid.size() == 37) << cid;
  const std::string expires = cf->find("expires_at")->as_string();
  EXPECT_TRUE(expires.size() == 24 && expires.ends_with("Z")) << expires;
  EXPECT_EQ(confirm, R"({"type":"confirm","confirm_id":")" + cid +
                         R"(","request_id":"r1b","path":"~/.aws/credentials","op":"read","reason":"Agent 需要读取 AWS 凭据。",)"
                         R"("expires_at":")" + expires + R"("})");
  auto note = d_->next_event(R"({"event":"local_exec.confirm")");
  ASSERT_TRUE(note);
  const std::string did = json::parse(*note)->find("data")->find("id")->as_string();
  EXPECT_TRUE(did.starts_with("cf_") && did.size() == 35) << did;
  EXPECT_EQ(data_of(*note), R"({"id":")" + did +
                                R"(","session_id":"s1","path":"~/.aws/credentials","op":"read","reason":"Agent 需要读取 AWS 凭据。",)"
                                R"("timeout_ms":60000})");
  EXPECT_EQ(d_->call("local_exec.confirm_answer", R"({"id":")" + did + R"(","allow":true})"), R"({"result":{}})");
  EXPECT_EQ(next_frame(*peer_, "confirm_resolved"),
            R"({"type":"confirm_resolved","confirm_id":")" + cid + R"(","decision":"allow","by":"local"})");
  EXPECT_NE(result("r1b").find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(d_->call("local_exec.confirm_answer", R"({"id":")" + did + R"(","allow":false})"),
            R"({"error":{"code":"NOT_FOUND","message":"confirm expired or unknown"}})");

  // The next operation asks again; the cloud user refuses first.
  request("r2", "read", R"({"file_path":")" + home() + R"(/.aws/credentials"})");
  const std::string cid2 = json::parse(next_frame(*peer_, "confirm"))->find("confirm_id")->as_string();
  EXPECT_TRUE(cid2.starts_with("cf_2_")) << cid2;
  auto note2 = d_->next_event(R"({"event":"local_exec.confirm")");
  ASSERT_TRUE(note2);
  const std::string did2 = json::parse(*note2)->find("data")->find("id")->as_string();
  peer_->send_text(R"({"type":"confirm_answer","confirm_id":")" + cid2 + R"(","decision":"deny"})");
  EXPECT_EQ(next_frame(*peer_, "confirm_resolved"),
            R"({"type":"confirm_resolved","confirm_id":")" + cid2 + R"(","decision":"deny","by":"remote"})");
  EXPECT_TRUE(result("r2").starts_with(
      R"({"type":"result","request_id":"r2","ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：)" +
      home() + R"(/.aws/credentials"})"));
  auto withdrawn = d_->next_event(R"({"event":"local_exec.confirm")", std::chrono::seconds(2));
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(data_of(*withdrawn), R"({"id":")" + did2 + R"(","session_id":"s1","expired":true})");
  EXPECT_EQ(d_->call("local_exec.confirm_answer", R"({"id":")" + did2 + R"(","allow":true})"),
            R"({"error":{"code":"NOT_FOUND","message":"confirm expired or unknown"}})");
  // A second cloud answer for a settled question is not read.
  peer_->send_text(R"({"type":"confirm_answer","confirm_id":")" + cid2 + R"(","decision":"allow"})");
  peer_->send_text(R"({"type":"ping"})");
  EXPECT_TRUE(next_frame(*peer_, "").starts_with(R"({"type":"pong")"));
}

// A command that reaches several locations asks about each, the command in every question as
// the person must see it: an allowed first location does not let the second through.
TEST_F(ExecPolicyE2E, EveryLocationACommandReachesIsAskedAboutWithTheCommandShown) {
  testing_support::write_file(home_ / ".ssh/known_hosts", "KNOWN-HOSTS-BAIT");
  testing_support::write_file(home_ / ".aws/credentials", "AWS-SECRET-BAIT");
  open("confirm", R"({"type":"welcome","remote_confirm":true})");
  std::set<std::string> withdrawn;
  // The next question on both routes, checked to be the same one; its desktop id.
  auto questions = [&](const std::string& request_id, const std::string& path, const std::string& reason,
                       const std::string& command, std::string& cloud_id) {
    const std::string frame = next_frame(*peer_, "confirm");
    auto cf = json::parse(frame);
    EXPECT_TRUE(cf) << frame;
    if (!cf) return std::string();
    cloud_id = cf->find("confirm_id")->as_string();
    EXPECT_EQ(frame, R"({"type":"confirm","confirm_id":")" + cloud_id + R"(","request_id":")" + request_id +
                         R"(","path":")" + path + R"(","op":"exec","reason":")" + reason + R"(","expires_at":")" +
                         cf->find("expires_at")->as_string() + R"(","command":)" + json::to_string(json::Value(command)) + "}");
    // The withdrawal of an earlier desktop copy may come before or after this question.
    std::optional<std::string> note;
    while ((note = d_->next_event(R"({"event":"local_exec.confirm")")) && note->find(R"("expired":true)") != std::string::npos)
      withdrawn.insert(json::parse(*note)->find("data")->find("id")->as_string());
    EXPECT_TRUE(note);
    if (!note) return std::string();
    const std::string did = json::parse(*note)->find("data")->find("id")->as_string();
    EXPECT_EQ(data_of(*note), R"({"id":")" + did + R"(","session_id":"s1","path":")" + path +
                                  R"(","op":"exec","reason":")" + reason + R"(","timeout_ms":60000,"command":)" +
                                  json::to_string(json::Value(command)) + "}");
    return did;
  };
  const std::string ssh = "Agent 要运行的命令涉及 SSH 配置与密钥。", aws = "Agent 要运行的命令涉及 AWS 凭据。";

  // The cloud user allows ~/.ssh, the desktop user refuses ~/.aws: the command never runs.
  const std::string both = "cat ~/.ssh/known_hosts ~/.aws/credentials";
  request("r1", "exec", R"({"command":")" + both + R"("})");
  std::string cid;
  std::string did = questions("r1", "~/.ssh", ssh, both, cid);
  peer_->send_text(R"({"type":"confirm_answer","confirm_id":")" + cid + R"(","decision":"allow"})");
  EXPECT_EQ(next_frame(*peer_, "confirm_resolved"),
            R"({"type":"confirm_resolved","confirm_id":")" + cid + R"(","decision":"allow","by":"remote"})");
  const std::string first = did;
  did = questions("r1", "~/.aws", aws, both, cid);
  EXPECT_EQ(d_->call("local_exec.confirm_answer", R"({"id":")" + did + R"(","allow":false})"), R"({"result":{}})");
  EXPECT_EQ(next_frame(*peer_, "confirm_resolved"),
            R"({"type":"confirm_resolved","confirm_id":")" + cid + R"(","decision":"deny","by":"local"})");
  const std::string refused = result("r1");
  ASSERT_TRUE(eventually([&] {
    if (auto note = d_->next_event(R"({"event":"local_exec.confirm")", std::chrono::milliseconds(100)))
      withdrawn.insert(json::parse(*note)->find("data")->find("id")->as_string());
    return withdrawn.count(first) == 1;
  })) << "the desktop copy of the question the cloud answered is withdrawn";
  EXPECT_TRUE(refused.starts_with(R"({"type":"result","request_id":"r1","ok":false,"error":{"code":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" +
                                  home() + R"(/.aws"},)")) << refused;
  EXPECT_EQ(refused.find("AWS-SECRET-BAIT"), std::string::npos);

  // Allowed both, the same command runs: the bait is what it would have shown.
  request("r2", "exec", R"({"command":")" + both + R"("})");
  for (const auto& [path, reason] : {std::pair{"~/.ssh", ssh}, std::pair{"~/.aws", aws}}) {
    did = questions("r2", path, reason, both, cid);
    EXPECT_EQ(d_->call("local_exec.confirm_answer", R"({"id":")" + did + R"(","allow":true})"), R"({"result":{}})");
    EXPECT_NE(next_frame(*peer_, "confirm_resolved").find(R"("decision":"allow","by":"local")"), std::string::npos);
  }
  const std::string ran = result("r2");
  EXPECT_NE(ran.find("KNOWN-HOSTS-BAIT"), std::string::npos) << ran;
  EXPECT_NE(ran.find("AWS-SECRET-BAIT"), std::string::npos) << ran;

  // A long command with control characters: both questions show the characters escaped and say
  // how much of the text the cut left out.
  const std::string hidden = "cat ~/.ssh/known_hosts\x1b[2K\r" + std::string(490, ' ') + "; cat ~/.aws/credentials";
  request("r3", "exec", R"({"command":)" + json::to_string(json::Value(hidden)) + "}");
  did = questions("r3", "~/.ssh", ssh, "cat ~/.ssh/known_hosts\\x1b[2K\\r" + std::string(473, ' ') + "…（省略 41 个字符）", cid);
  peer_->send_text(R"({"type":"confirm_answer","confirm_id":")" + cid + R"(","decision":"deny"})");
  EXPECT_NE(result("r3").find(R"("code":"path_denied")"), std::string::npos);

  // The home folder written as "~/", "--" or "${HOME}/" is the home folder: the bare names
  // after it are asked about.
  const std::pair<std::string, std::string> home_forms[] = {
      {"cd ~/ && cat .ssh/id_rsa", "~/.ssh"},
      {"cd -- && cat .ssh/id_rsa", "~/.ssh"},
      {"cd ${HOME}/ && cat .aws/credentials", "~/.aws"},
  };
  int n = 0;
  for (const auto& [command, path] : home_forms) {
    const std::string id = "h" + std::to_string(n++);
    request(id, "exec", R"({"command":")" + command + R"("})");
    questions(id, path, path == "~/.ssh" ? ssh : aws, command, cid);
    peer_->send_text(R"({"type":"confirm_answer","confirm_id":")" + cid + R"(","decision":"deny"})");
    const std::string r = result(id);
    EXPECT_NE(r.find(R"("code":"path_denied")"), std::string::npos) << command << ": " << r;
  }
}

// A question in flight when the connection drops is refused; the new connection hears nothing
// of it, and no desktop copy is left waiting.
TEST_F(ExecPolicyE2E, ADroppedConnectionRefusesTheQuestion) {
  open("confirm", R"({"type":"welcome","remote_confirm":true})");
  request("r1", "read", R"({"file_path":")" + home() + R"(/.aws/credentials"})");
  ASSERT_TRUE(next_frame(*peer_, "confirm").starts_with(R"({"type":"confirm")"));
  auto note = d_->next_event(R"({"event":"local_exec.confirm")");
  ASSERT_TRUE(note);
  const std::string did = json::parse(*note)->find("data")->find("id")->as_string();
  peer_->close(1012, "restart");
  auto again = accept();
  ASSERT_TRUE(again);
  again->send_text(R"({"type":"welcome","remote_confirm":true})");
  auto withdrawn = d_->next_event(R"({"event":"local_exec.confirm")");
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(data_of(*withdrawn), R"({"id":")" + did + R"(","session_id":"s1","expired":true})");
  again->send_text(R"({"type":"ping"})");
  EXPECT_TRUE(next_frame(*again, "").starts_with(R"({"type":"pong")")) << "no confirm_resolved before the pong";
}

// Finished requests become exec records; the hundredth queued record wakes the reporter, so the
// posts come without waiting out its period.
TEST_F(ExecPolicyE2E, FinishedRequestsArePostedAsExecRecords) {
  open("confirm", R"({"type":"welcome"})");
  auto h = json::parse(hello_);
  ASSERT_TRUE(h) << hello_;
  const std::string instance = h->find("helper_instance_id")->as_string();
  EXPECT_TRUE(instance.starts_with("hi_") && instance.size() == 35) << instance;

  request("bg", "exec", R"({"command":"sleep 0.3","run_in_background":true})");
  const std::string started = result("bg");
  const std::string job = json::parse(started)->find("background_id")->as_string();
  std::string out;
  int polls = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string id = "out" + std::to_string(polls++);
    request(id, "bash_output", R"({"background_id":")" + job + R"("})");
    out = result(id);
    return out.find(R"("status":"exited")") != std::string::npos;
  })) << out;
  request("fail", "exec", R"({"command":"exit 2"})");
  EXPECT_NE(result("fail").find(R"("exit_code":2)"), std::string::npos);
  testing_support::write_file(work_ / "a.txt", "a");
  // With the job's two records and the failed command's, the last read is the hundredth.
  for (int i = 0; i < 97; ++i) {
    request("read" + std::to_string(i), "read", R"({"file_path":"a.txt"})");
    ASSERT_NE(result("read" + std::to_string(i)).find(R"("ok":true)"), std::string::npos);
  }

  std::map<std::string, std::vector<json::Value>> by_request;
  std::size_t records = 0;
  ASSERT_TRUE(eventually(
      [&] {
        by_request.clear();
        records = 0;
        for (const auto& r : server_.requests()) {
          if (r.method != "POST" || r.path() != "/machine/v1/exec-records") continue;
          auto body = json::parse(r.body);
          if (!body) continue;
          EXPECT_LE(body->find("records")->as_array().size(), 100u);
          if (const json::Value* st = body->find("status")) {
            EXPECT_EQ(json::to_string(*st).rfind(R"({"exec_channels":1,"background_processes":)", 0), 0u)
                << json::to_string(*st);
          }
          for (const auto& rec : body->find("records")->as_array()) {
            ++records;
            by_request[rec.find("request_id")->as_string()].push_back(rec);
          }
        }
        return records >= 100;
      },
      std::chrono::seconds(10)))
      << records;
  EXPECT_EQ(records, 100u);
  EXPECT_FALSE(by_request.count("out0")) << "bash_output leaves no record";
  for (const auto& [id, recs] : by_request) {
    for (const auto& rec : recs) EXPECT_EQ(rec.find("record_id")->as_string(), instance + "." + id);
  }
  ASSERT_EQ(by_request["bg"].size(), 2u);
  EXPECT_EQ(by_request["bg"][0].find("result")->as_string(), "running");
  EXPECT_FALSE(by_request["bg"][0].find("ended_at"));
  EXPECT_EQ(by_request["bg"][1].find("result")->as_string(), "ok");
  EXPECT_EQ(by_request["bg"][1].find("exit_code")->as_u64(), 0u);
  EXPECT_TRUE(by_request["bg"][1].find("ended_at"));
  ASSERT_EQ(by_request["fail"].size(), 1u);
  EXPECT_EQ(by_request["fail"][0].find("result")->as_string(), "failed");
  EXPECT_EQ(by_request["fail"][0].find("exit_code")->as_u64(), 2u);
  EXPECT_EQ(json::to_string(by_request["fail"][0]),
            R"({"record_id":")" + instance + R"(.fail","session_id":"s1","request_id":"fail","op":"exec","channel_role":"exec",)"
            R"("summary":"exit 2","cwd":")" + canon(work_) + R"(","result":"failed","exit_code":2,"started_at":")" +
                by_request["fail"][0].find("started_at")->as_string() + R"(","ended_at":")" +
                by_request["fail"][0].find("ended_at")->as_string() + "\"}");
  EXPECT_EQ(by_request["read0"].at(0).find("result")->as_string(), "ok");
  EXPECT_FALSE(by_request["read0"].at(0).find("exit_code"));
}

// A policy change from the desktop reaches the running session: a new sensitive mode applies on
// the same connection, a new scope makes the session reconnect with the new roots in its hello.
TEST_F(ExecPolicyE2E, PolicyChangesReachTheRunningSession) {
  open("allow", R"({"type":"welcome"})");
  const std::string key = home() + "/.ssh/id_rsa";
  request("r1", "read", R"({"file_path":")" + key + R"("})");
  EXPECT_NE(result("r1").find(R"("ok":true)"), std::string::npos);

  const std::string policy = "/v1/workspaces/w1/machines/m1/policy";
  server_.on("PATCH", policy,
             Reply::json(200, R"({"exec_enabled":true,"exec_scope":"global","sensitive_paths_mode":"deny"})"));
  ASSERT_TRUE(d_->call("local_exec.policy_set", R"({"sensitive_paths_mode":"deny"})").starts_with(R"({"result":)"));
  request("r2", "read", R"({"file_path":")" + key + R"("})");
  EXPECT_TRUE(result("r2").starts_with(
      R"({"type":"result","request_id":"r2","ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：)" +
      key + "\"}"));

  server_.on("PATCH", policy,
             Reply::json(200, R"({"exec_enabled":true,"exec_scope":"project","sensitive_paths_mode":"deny"})"));
  server_.on("POST", "/v1/sessions/s1/local-exec:channel",
             Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                  R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project"}})"));
  ASSERT_TRUE(d_->call("local_exec.policy_set", R"({"exec_scope":"project"})").starts_with(R"({"result":)"));
  EXPECT_TRUE(next_frame(*peer_, "closed").starts_with("<closed")) << "the old connection ends";
  auto again = accept();
  ASSERT_TRUE(again);
  auto h = json::parse(hello_);
  ASSERT_TRUE(h) << hello_;
  EXPECT_EQ(json::to_string(*h->find("roots")), "[\"" + canon(work_) + "\"]");
  std::string log;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "data/logs")) log += testing_support::read_file(e.path());
  EXPECT_NE(log.find("reapplied=1 reconnect=0"), std::string::npos) << log;
  EXPECT_NE(log.find("reapplied=0 reconnect=1"), std::string::npos) << log;
}

// Read-only commands in a home whose sensitive locations and start-up files are symbolic links,
// as dotfile managers leave them: the sandbox still starts, hides what the link leads to (the
// content reads empty or not at all, through the link and through its target) and keeps a
// start-up file readable but not writable. The reads are spelt so that the command-text check
// cannot see them, leaving the sandbox alone to answer.
struct LinkedHome {
  const char* link;    // under the home
  const char* target;  // under the temporary folder, outside the home
  const char* inside;  // the secret file inside a linked folder; "" for a linked file
  bool startup;        // a start-up file: readable, not writable
  bool dangling;       // the target does not exist
};

class ReadOnlyLinkedHome : public ExecPolicyE2E, public ::testing::WithParamInterface<LinkedHome> {
 protected:
  // The result frame of a read-only command.
  std::string exec(const std::string& id, const std::string& command) {
    request(id, "exec", R"({"command":)" + json::to_string(json::Value(command)) + R"(,"read_only":true})");
    return result(id);
  }
  // The path in $a$b, cut at `cut` characters.
  static std::string spelt(const std::string& path, std::size_t cut) {
    return "a=" + path.substr(0, cut) + "; b=" + path.substr(cut) + "; ";
  }
  // A member of the result frame as JSON text.
  static std::string field(const std::string& result, const char* key) {
    auto r = json::parse(result);
    const json::Value* v = r ? r->find(key) : nullptr;
    return v ? json::to_string(*v) : "<absent>";
  }
};

TEST_P(ReadOnlyLinkedHome, TheSandboxCoversWhatTheLinkLeadsTo) {
  const LinkedHome c = GetParam();
  const fs::path link = home_ / c.link, target = tmp_.path() / c.target;
  fs::remove_all(link);
  const std::string secret = std::string("SECRET") + c.link;
  if (!c.dangling) testing_support::write_file(*c.inside ? target / c.inside : target, secret);
  fs::create_symlink(target, link);
  open("deny", R"({"type":"welcome"})");

  const std::string hi = exec("hi", "echo hi");
  EXPECT_EQ(field(hi, "stdout"), R"("hi\n")") << hi;
  EXPECT_EQ(field(hi, "exit_code"), "0") << hi;
  if (c.dangling) return;

  const std::string tail = *c.inside ? std::string("/") + c.inside : std::string();
  const std::string through_link = home() + "/" + c.link + tail;
  const std::string through_target = canon(target) + tail;
  // Cut inside the location's own name, so neither half names it.
  const std::size_t link_cut = home().size() + 4, target_cut = canon(target).size() - 2;
  int n = 0;
  for (const auto& [path, cut] : {std::pair{through_link, link_cut}, std::pair{through_target, target_cut}}) {
    const std::string id = "r" + std::to_string(n++);
    const std::string read = exec(id, spelt(path, cut) + "cat $a$b");
    EXPECT_EQ(read.find(R"("code":"path_denied")"), std::string::npos) << read;
    if (c.startup) {
      EXPECT_EQ(field(read, "stdout"), "\"" + secret + "\"") << read;
      const std::string write = exec(id + "w", spelt(path, cut) + "echo more >> $a$b");
      EXPECT_NE(field(write, "exit_code"), "0") << write;
      EXPECT_EQ(testing_support::read_file(target), secret);
    } else {
      EXPECT_EQ(read.find(secret), std::string::npos) << read;
      EXPECT_TRUE(field(read, "stdout") == R"("")" || field(read, "exit_code") != "0") << read;
    }
  }
  // Outside the sandbox the same spelling reads the secret: the sandbox is what hid it above.
  if (!c.startup) {
    const std::string command = json::to_string(json::Value(spelt(through_link, link_cut) + "cat $a$b"));
    request("plain", "exec", R"({"command":)" + command + "}");
    EXPECT_NE(result("plain").find(secret), std::string::npos);
  }
  // The link itself still reads as a link.
  const std::string listed = exec("ls", spelt(home() + "/" + c.link, home().size() + 4) + "readlink $a$b");
  EXPECT_EQ(field(listed, "stdout"), json::to_string(json::Value(target.string() + "\n"))) << listed;
}

INSTANTIATE_TEST_SUITE_P(Links, ReadOnlyLinkedHome,
                         ::testing::Values(LinkedHome{".gnupg", "dotfiles/gnupg", "secring", false, false},
                                           LinkedHome{".ssh", "elsewhere/ssh", "id_rsa", false, false},
                                           LinkedHome{".netrc", "dotfiles/netrc", "", false, false},
                                           LinkedHome{".bashrc", "dotfiles/bashrc", "", true, false},
                                           LinkedHome{".aws", "nowhere/aws", "", false, true}),
                         [](const auto& info) { return std::string(info.param.link + 1); });

// A program that the cloud names as an MCP server is a command run for the session: in mode
// "deny" the one that would read a key is refused as the same command line is, a harmless one
// runs, and both reach the server as exec records.
TEST_F(ExecPolicyE2E, CloudMcpProgramsGetTheChecksAndRecordsOfCommands) {
  open("deny", R"({"type":"welcome","protocol":"zv-exec/2"})");
  const auto mcp_open = [&](const std::string& id, const std::string& script) {
    peer_->send_text(R"({"type":"mcp_open","stream_id":")" + id + R"(","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                     R"("command":"/bin/sh","args":["-c",)" + json::to_string(json::Value(script)) + "]}}");
  };
  const fs::path leaked = tmp_.path() / "leaked";
  mcp_open("key", "cat ~/.ssh/id_rsa > " + leaked.string());
  EXPECT_EQ(next_frame(*peer_, "mcp_error"),
            R"({"type":"mcp_error","stream_id":"key","reason":"path_denied","message":"命令涉及敏感位置，按本机策略拒绝：)" + home() +
                R"(/.ssh"})");
  request("probe", "exec", R"({"command":"cat ~/.ssh/id_rsa"})");
  EXPECT_NE(result("probe").find(R"("code":"path_denied")"), std::string::npos);
  // (Braces in the text would count as a pattern that reaches the home's sensitive folders.)
  mcp_open("ok", "echo '[1]'; read x; exit 4");
  ASSERT_EQ(next_frame(*peer_, "mcp_opened"), R"({"type":"mcp_opened","stream_id":"ok"})") << d_->process().stderr_text();
  EXPECT_EQ(next_frame(*peer_, "mcp_message"), R"({"type":"mcp_message","stream_id":"ok","message":[1]})");
  peer_->send_text(R"({"type":"mcp_message","stream_id":"ok","message":{"jsonrpc":"2.0","method":"go"}})");
  EXPECT_EQ(next_frame(*peer_, "mcp_close"), R"({"type":"mcp_close","stream_id":"ok","reason":"process_exited","exit_code":4})");
  EXPECT_FALSE(fs::exists(leaked));

  // The refused program, the probe, and the harmless program's start and end: with 96 reads the
  // hundredth record sends the batch at once.
  testing_support::write_file(work_ / "a.txt", "a");
  for (int i = 0; i < 96; ++i) {
    request("read" + std::to_string(i), "read", R"({"file_path":"a.txt"})");
    ASSERT_NE(result("read" + std::to_string(i)).find(R"("ok":true)"), std::string::npos);
  }
  std::vector<json::Value> programs;
  ASSERT_TRUE(eventually(
      [&] {
        programs.clear();
        for (const auto& r : server_.requests()) {
          if (r.method != "POST" || r.path() != "/machine/v1/exec-records") continue;
          auto body = json::parse(r.body);
          if (!body) continue;
          for (const auto& rec : body->find("records")->as_array()) {
            if (rec.find("request_id")->as_string().starts_with("mcp.")) programs.push_back(rec);
          }
        }
        return programs.size() >= 3;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(programs.size(), 3u);
  const auto field = [](const json::Value& rec, const char* key) {
    const json::Value* v = rec.find(key);
    return v ? json::to_string(*v) : std::string("-");
  };
  EXPECT_EQ(field(programs[0], "op"), R"("exec")");
  EXPECT_EQ(field(programs[0], "result"), R"("denied")");
  EXPECT_EQ(field(programs[0], "summary"), json::to_string(json::Value("/bin/sh -c 'cat ~/.ssh/id_rsa > " + leaked.string() + "'")));
  EXPECT_EQ(field(programs[1], "result"), R"("running")");
  EXPECT_EQ(field(programs[1], "background"), "true");
  EXPECT_EQ(field(programs[1], "cwd"), json::to_string(json::Value(home_.string())));
  EXPECT_EQ(field(programs[2], "record_id"), field(programs[1], "record_id"));
  EXPECT_EQ(field(programs[2], "result"), R"("failed")");
  EXPECT_EQ(field(programs[2], "exit_code"), "4");
}

// At the end of input what is queued is posted before the helper exits: a job's "running"
// record and then its final one, and a command that finished just before.
TEST_F(ExecPolicyE2E, TheEndOfInputPostsWhatIsQueued) {
  open("confirm", R"({"type":"welcome"})");
  request("bg", "exec", R"({"command":"sleep 30","run_in_background":true})");
  ASSERT_NE(result("bg").find(R"("background_id":"bg1")"), std::string::npos);
  request("last", "exec", R"({"command":"exit 3"})");
  ASSERT_NE(result("last").find(R"("exit_code":3)"), std::string::npos);
  d_->process().close_stdin();
  ASSERT_EQ(d_->process().wait(), 0);

  std::map<std::string, std::vector<std::string>> results;
  for (const auto& r : server_.requests()) {
    if (r.method != "POST" || r.path() != "/machine/v1/exec-records") continue;
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    for (const auto& rec : body->find("records")->as_array()) {
      results[rec.find("request_id")->as_string()].push_back(rec.find("result")->as_string());
    }
  }
  EXPECT_EQ(results["bg"], (std::vector<std::string>{"running", "cancelled"}));
  EXPECT_EQ(results["last"], (std::vector<std::string>{"failed"}));
}

// Where the policy allows sensitive locations, the cloud's program runs, one that reads the key too.
TEST_F(ExecPolicyE2E, CloudMcpProgramsRunWhereThePolicyAllows) {
  open("allow", R"({"type":"welcome","protocol":"zv-exec/2"})");
  peer_->send_text(R"({"type":"mcp_open","stream_id":"ok","source":"shared","name":"x","mcp":{"transport":"stdio",)"
                   R"("command":"/bin/sh","args":["-c","echo '{\"up\":1}'; cat ~/.ssh/id_rsa > /dev/null; exec cat > /dev/null"]}})");
  EXPECT_EQ(next_frame(*peer_, "mcp_opened"), R"({"type":"mcp_opened","stream_id":"ok"})");
  EXPECT_EQ(next_frame(*peer_, "mcp_message"), R"({"type":"mcp_message","stream_id":"ok","message":{"up":1}})");
}

}  // namespace
