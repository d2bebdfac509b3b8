// Read-only commands of a cloud session through the real binary, in the modes that sandbox them:
// the ways out of a bind layout through /proc (the root and working-folder links of the shell's
// parent, of the first process, of itself and of the helper) neither read a secret nor write
// outside the writable places, ordinary reads still work, and nothing sandboxed outlives the
// helper.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
using testing_support::Reply;

class SandboxE2E : public channel_e2e::ChannelE2E, public ::testing::WithParamInterface<const char*> {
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
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                    R"("sensitive_paths_mode":")" + std::string(GetParam()) + R"("}})"));
  }
  ~SandboxE2E() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
  }

  // The result frame of a command, read-only or not.
  json::Value exec(const std::string& command, bool read_only) {
    const std::string id = "r" + std::to_string(++requests_);
    json::Object args{{"command", command}};
    if (read_only) args.push_back("read_only", true);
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

  fs::path outside_;
  int requests_ = 0;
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

INSTANTIATE_TEST_SUITE_P(Modes, SandboxE2E, ::testing::Values("deny", "confirm"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
