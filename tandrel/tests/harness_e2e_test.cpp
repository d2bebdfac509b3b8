// The harness methods through the real binary with PATH and HOME set to test folders: detection
// with stand-in programs, the stored default, model-list errors, the running list and the chat
// sweep after "helper.init"; then the real Claude Code and Codex, inside a network namespace
// with only loopback.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_program.h"
#include "json/parse.h"
#include "json/write.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::TempDir;
using testing_support::write_program;

// The agents' API keys are kept from the helper: nothing here may reach a real account.
const std::vector<std::string> kApiKeys = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"};

// Comparing the JSON text checks the type along with the value: the string "null" keeps its quotes
// and differs from a real null.
std::string text(const json::Value& v) { return json::to_string(v); }

// Writes one entry of the detection reply. The path, version and minimum go in as raw JSON, so the
// caller passes either null or a text with its own quotes, while the kind, status and address are
// quoted here. The field order matters, as replies are compared as whole strings.
std::string item(const std::string& kind, const std::string& path, const std::string& version, const std::string& status,
                 bool hostable, const std::string& min, const std::string& url) {
  return R"({"kind":")" + kind + R"(","path":)" + path + R"(,"version":)" + version + R"(,"status":")" + status +
         R"(","hostable":)" + (hostable ? "true" : "false") + R"(,"minVersion":)" + min + R"(,"installUrl":")" + url +
         R"("})";
}

// Runs the helper with just two test folders on PATH and a test folder as HOME, so programs on the
// developer's own PATH do not affect detection. Each test calls init itself, after laying out
// whatever must exist before it.
class HarnessE2e : public ::testing::Test {
 protected:
  HarnessE2e()
      : d_(TANDREL_BINARY,
           {{"PATH", (tmp_ / "bin1").string() + ":" + (tmp_ / "bin2").string()}, {"HOME", (tmp_ / "home").string()}},
           kApiKeys, 20s) {
    // The name matches but a folder cannot be run, so the search has to go on to bin2.
    fs::create_directories(tmp_ / "bin1" / "claude");  // a directory comes first on PATH
  }
  // Declared before the desktop, whose construction already uses its path.
  TempDir tmp_;
  Desktop d_;
};

TEST_F(HarnessE2e, DetectionDefaultAndRunning) {
  // The program is reached through a link, and the reply must give the link's path, bin2/claude,
  // not that of claude-real. Version 2.1.309 is one below the minimum 2.1.310, which makes it
  // "old" but still hostable.
  write_program(tmp_ / "bin2", "claude-real", "echo 2.1.309");
  fs::create_symlink(tmp_ / "bin2" / "claude-real", tmp_ / "bin2" / "claude");
  // This folder is not on PATH, so finding codex shows that .local/bin under HOME is searched as
  // well. The version is the part after the program's name: "codex-cli 0.46.0" gives 0.46.0.
  write_program(tmp_ / "home" / ".local" / "bin", "codex", "echo codex-cli 0.46.0");
  write_program(tmp_ / "bin2", "pi", "chmod -x $0");
  // Without the execute bit the file does not count as a program, and pi is expected as "none".
  fs::permissions(tmp_ / "bin2" / "pi", fs::perms(0644));
  d_.init(tmp_ / "data");

  const std::string claude_url = "https://docs.anthropic.com/en/docs/claude-code/setup";
  // The order of the kinds is part of the check, and later tests rely on it when they take entries
  // 0 and 1 as Claude Code and Codex.
  std::string items = "[" +
      item("claude_code", "\"" + (tmp_ / "bin2" / "claude").string() + "\"", "\"2.1.309\"", "old", true, "\"2.1.310\"",
           claude_url) + "," +
      item("codex", "\"" + (tmp_ / "home" / ".local/bin/codex").string() + "\"", "\"0.46.0\"", "unsupported", false,
           "null", "https://github.com/openai/codex") + "," +
      item("pi", "null", "null", "none", false, "null", "https://github.com/badlogic/pi-mono") + "," +
      item("opencode", "null", "null", "none", false, "null", "https://opencode.ai") + "," +
      item("hermes", "null", "null", "none", false, "null", "https://github.com/NousResearch/hermes-agent") + "," +
      item("deepseek_dsh", "null", "null", "none", false, "null", "https://www.deepseek.com") + "]";
  EXPECT_EQ(d_.call("harness.detect", "{}"), R"({"result":{"items":)" + items + R"(,"default":null}})");

  // Codex was just reported as unsupported and is accepted all the same: a default has to be a
  // known kind, not a usable one.
  EXPECT_EQ(d_.call("harness.set_default", R"({"kind":"codex"})"), R"({"result":{}})");
  // A program's name, a shortened kind and a kind in the wrong case: the names must match exactly.
  for (const char* bad : {"claude", "dsh", "Codex"}) {
    EXPECT_EQ(d_.call("harness.set_default", std::string(R"({"kind":")") + bad + "\"}"),
              R"({"error":{"code":"INVALID_ARGUMENT","message":"unknown harness kind"}})")
        << bad;
  }
  EXPECT_TRUE(d_.call("harness.set_default", "{}").starts_with(R"({"error":{"code":"INVALID_ARGUMENT","message":"missing field `kind`)"));
  EXPECT_EQ(text(*d_.result("harness.detect").find("default")), R"("codex")");

  // A printed nothing is "unsupported" without a version.
  write_program(tmp_ / "bin2", "claude-real", "exit 0");
  // The file behind the link was replaced, so this also shows that detection runs the program
  // again. The entry is copied, because the result it comes from is gone after this line.
  auto first = d_.result("harness.detect").find("items")->as_array().at(0);
  EXPECT_EQ(text(*first.find("status")), R"("unsupported")");
  EXPECT_EQ(text(*first.find("version")), "null");

  EXPECT_EQ(d_.call("harness.running"), R"({"result":{"sessions":[]}})");
}

TEST_F(HarnessE2e, StoredUnknownDefaultReadsAsNull) {
  d_.init(tmp_ / "data");
  EXPECT_EQ(d_.call("harness.set_default", R"({"kind":"deepseek_dsh"})"), R"({"result":{}})");
  EXPECT_EQ(text(*d_.result("harness.detect").find("default")), R"("deepseek_dsh")");
  // Closing its input ends the helper. Waiting for the exit makes sure that it no longer uses the
  // store when the test opens the file.
  d_.process().close_stdin();
  EXPECT_EQ(d_.process().wait(), 0);
  // An older or newer helper may have stored a name this one does not know.
  {
    auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("harness_default", std::string("vim")));
  }
  // A second process is needed, as the first has exited. It reads the same data folder.
  Desktop again(TANDREL_BINARY, {{"PATH", (tmp_ / "bin1").string()}, {"HOME", (tmp_ / "home").string()}}, kApiKeys,
                20s);
  again.init(tmp_ / "data");
  EXPECT_EQ(text(*again.result("harness.detect").find("default")), "null");
}

TEST_F(HarnessE2e, ModelListErrors) {
  d_.init(tmp_ / "data");
  // Answers the version question with 2.1.320, above the minimum 2.1.310, so that the outcome
  // depends on the body alone, which runs for other arguments.
  auto claude = [&](const std::string& body) {
    write_program(tmp_ / "bin2", "claude", "if [ \"$1\" = --version ]; then echo 2.1.320; exit 0; fi\n" + body);
  };
  // The program's own words from standard error are passed on as the reason.
  claude("echo 'Not logged in · Run /login' >&2; exit 1");
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"claude_code"})"),
            R"({"error":{"code":"HARNESS_NOT_LOGGED_IN","message":"harness not logged in","details":{"reason":"Not logged in · Run /login"}}})");
  // The version is new enough, yet the answer is HARNESS_OLD: the refused argument decides here,
  // not the number.
  claude("echo \"error: unexpected argument '-p' found\" >&2; exit 2");
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"claude_code","refresh":false})"),
            R"({"error":{"code":"HARNESS_OLD","message":"harness too old to list models","details":{"code":"HARNESS_OLD","kind":"claude_code","version":"2.1.320","minVersion":"2.1.310","installUrl":"https://docs.anthropic.com/en/docs/claude-code/setup"}}})");
  // A clean exit without output is still an error, not an empty model list.
  claude("exit 0");
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"claude_code"})"),
            R"({"error":{"code":"MODELS_UNAVAILABLE","message":"model list unavailable","details":{"reason":"claude exited without returning the model list: no output"}}})");
  // Expected twice, before and after pi is installed, since the answer does not depend on its
  // presence.
  std::string pi = R"({"error":{"code":"MODELS_UNAVAILABLE","message":"model list unavailable","details":{"reason":"pi has no official way to list models without starting a session or using tokens"}}})";
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"pi"})"), pi);
  write_program(tmp_ / "bin2", "pi", "echo 1.0.0");
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"pi"})"), pi);
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"codex"})"),
            R"({"error":{"code":"HARNESS_NOT_INSTALLED","message":"harness not installed","details":{"code":"HARNESS_NOT_INSTALLED","kind":"codex","installUrl":"https://github.com/openai/codex"}}})");
  EXPECT_EQ(d_.call("harness.models", R"({"kind":"Claude"})"),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"unknown harness kind"}})");
}

TEST_F(HarnessE2e, StaleChatFoldersAreSweptAfterInit) {
  fs::path chats = tmp_ / "data" / "harness" / "chats";
  fs::create_directories(chats / "old");
  std::ofstream(chats / "old" / "f") << "x";
  // The ages are set after the file is written, because creating a file in a folder renews the
  // folder's own time.
  testing_support::set_age(chats / "old" / "f", std::chrono::hours(31 * 24));
  testing_support::set_age(chats / "old", std::chrono::hours(31 * 24));
  fs::create_directories(chats / "recent");
  std::ofstream(chats / "recent" / "f") << "x";
  testing_support::set_age(chats / "recent" / "f", std::chrono::hours(24));
  // The folder looks 60 days old but holds a file of one day, so the age of the contents has to
  // count, not just that of the folder.
  testing_support::set_age(chats / "recent", std::chrono::hours(60 * 24));
  fs::create_directories(tmp_ / "elsewhere");
  testing_support::set_age(tmp_ / "elsewhere", std::chrono::hours(60 * 24));
  // A link to an old folder: neither the link nor what it points to may be removed.
  fs::create_directory_symlink(tmp_ / "elsewhere", chats / "link");
  d_.init(tmp_ / "data");
  // Polled, as the sweep may still be running when init has returned.
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(chats / "old"); }));
  EXPECT_TRUE(fs::exists(chats / "recent"));
  EXPECT_TRUE(fs::is_symlink(chats / "link"));
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere"));
  // The output is added up over the polls, so the message and the count checked after it need not
  // come from the same read.
  std::string log;
  EXPECT_TRUE(testing_support::eventually([&] {
    log += d_.process().stderr_text();
    return log.find("stale standalone chat dirs removed") != std::string::npos;
  }));
  // Of the three entries only "old" is counted.
  EXPECT_NE(log.find("removed=1"), std::string::npos) << log;
}

// The real agents, installed by scripts/install-peers.sh.
class RealPeers : public ::testing::Test {
 protected:
  // The checks are made here because a skip in SetUp also keeps the test body from running.
  void SetUp() override {
    bin_ = fs::path(TANDREL_PEERS) / "node_modules" / ".bin";
    if (!fs::exists(bin_ / "claude") || !fs::exists(bin_ / "codex")) {
      GTEST_SKIP() << "Claude Code and Codex are not installed in " << TANDREL_PEERS
                   << " (scripts/install-peers.sh installs them)";
    }
    // A trial run: creating a network namespace needs rights that some machines and containers do
    // not give.
    if (std::system("unshare --net true 2>/dev/null") != 0) GTEST_SKIP() << "unshare --net is not permitted here";
    // The helper runs in a network namespace of its own with only loopback up.
    wrapper_ = write_program(tmp_ / "wrap", "tandrel-offline",
                             "exec unshare --net sh -c 'ip link set lo up && exec \"$0\"' " + std::string(TANDREL_BINARY));
    fs::create_directories(tmp_ / "home");
  }
  fs::path bin_;
  // A script that starts the helper offline. The binary's path is handed to sh as $0, and loopback
  // is brought up first because it is down in a new namespace. Each step replaces the one before
  // with exec, so the helper ends up as the very process the desktop started, with its pipes.
  fs::path wrapper_;
  TempDir tmp_;
};

TEST_F(RealPeers, DetectAndListModelsOffline) {
  // The system folders stay on PATH because the wrapper needs unshare, sh and ip. HOME and
  // CODEX_HOME point to a fresh folder, so no login or settings of the developer are picked up.
  Desktop d(wrapper_.string(), {{"PATH", bin_.string() + ":/usr/bin:/bin"},
                                {"HOME", (tmp_ / "home").string()},
                                {"CODEX_HOME", (tmp_ / "home").string()}},
            kApiKeys, 20s);
  d.init(tmp_ / "data");
  auto items = d.result("harness.detect").find("items")->as_array();
  EXPECT_EQ(text(*items.at(0).find("status")), R"("ok")") << text(items.at(0));
  // Exact versions are expected here and below, so these lines have to change together with the
  // versions the install script brings.
  EXPECT_EQ(text(*items.at(0).find("version")), R"("2.1.348")");
  EXPECT_EQ(text(*items.at(1).find("status")), R"("unsupported")");
  EXPECT_EQ(text(*items.at(1).find("version")), R"("0.177.3")");

  json::Value claude = d.result("harness.models", R"({"kind":"claude_code"})");
  // Points into the reply above, which must stay alive while the list is read.
  const json::Array* models = claude.find("models") ? claude.find("models")->if_array() : nullptr;
  ASSERT_TRUE(models && !models->empty()) << text(claude);
  bool saw_default = false;
  for (const auto& m : *models) {
    if (text(*m.find("id")) == R"("default")") {
      saw_default = true;
      EXPECT_EQ(text(*m.find("default")), "true") << text(m);
      // "… (currently Family N.N) …" names the model the default stands for.
      const json::Value* label = m.find("label");
      const json::Value* description = m.find("description");
      ASSERT_TRUE(label && description) << text(m);
      // For example, the label "Family 1.2" needs "currently Family 1.2" in the description.
      EXPECT_NE(description->as_string().find("currently " + label->as_string()), std::string::npos) << text(m);
    } else {
      // The field is left out for the other models, not set to false.
      EXPECT_EQ(m.find("default"), nullptr) << text(m);
    }
  }
  EXPECT_TRUE(saw_default) << text(claude);
  // One labelled model is enough; a label is not required of each.
  bool labelled = false;
  for (const auto& m : *models) labelled = labelled || m.find("label");
  EXPECT_TRUE(labelled) << text(claude);
  EXPECT_EQ(text(*claude.find("cached")), "false");

  // The same fetch time shows that the second answer is the stored first one, not a new list. With
  // "refresh" the store is passed over, and "cached" is false again.
  json::Value again = d.result("harness.models", R"({"kind":"claude_code"})");
  ASSERT_TRUE(again.find("cached") && again.find("fetched_at")) << text(again);
  EXPECT_EQ(text(*again.find("cached")), "true");
  EXPECT_EQ(text(*again.find("fetched_at")), text(*claude.find("fetched_at")));
  json::Value fresh = d.result("harness.models", R"({"kind":"claude_code","refresh":true})");
  ASSERT_TRUE(fresh.find("cached")) << text(fresh);
  EXPECT_EQ(text(*fresh.find("cached")), "false");

  // Codex was detected as unsupported above, and its models are listed all the same.
  json::Value codex = d.result("harness.models", R"({"kind":"codex"})");
  const json::Array* codex_models = codex.find("models") ? codex.find("models")->if_array() : nullptr;
  ASSERT_TRUE(codex_models && !codex_models->empty()) << text(codex);
  for (const auto& m : *codex_models) EXPECT_TRUE(m.find("id")->is_string());
}

}  // namespace
