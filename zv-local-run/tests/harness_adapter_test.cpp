// The Claude Code adapter's helpers and registry, and the harness manager's checks: permission
// modes, model names, transcript folders, written paths, resume records across a restart,
// buffered events, the target check and the delivery guard.

#include <gtest/gtest.h>

#include "fake_program.h"
#include "harness/claude_code_config.h"
#include "harness/claude_code_harness.h"
#include "harness/harness_manager.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using harness::DetectStatus;
using harness::HarnessKind;
using testing_support::TempDir;

using testing_support::env_of;

TEST(ClaudeCodeHelpers, PermissionModesAndModelNames) {
  std::pair<const char*, const char*> modes[] = {
      {"ask", "default"},   {"manual", "default"}, {"default", "default"}, {"auto", "acceptEdits"},
      {"acceptEdits", "acceptEdits"}, {"full", "bypassPermissions"}, {"bypassPermissions", "bypassPermissions"},
      {"plan", "plan"},     {"dontAsk", "dontAsk"},
  };
  for (auto [given, mapped] : modes) EXPECT_EQ(claude_code::map_permission_mode(given), mapped) << given;
  // Names match by exact case, so "AUTO" fails although "auto" is known. The error repeats the
  // input as given, even when it is empty.
  EXPECT_EQ(claude_code::map_permission_mode("AUTO").error(), "Unsupported permission_mode: AUTO");
  EXPECT_EQ(claude_code::map_permission_mode("").error(), "Unsupported permission_mode: ");

  EXPECT_TRUE(claude_code::valid_model("claude-opus-4-1"));
  EXPECT_TRUE(claude_code::valid_model("us.anthropic/claude[1m]:x@y_z"));
  // 128 characters is the longest name accepted; the list below starts its length case at 129.
  EXPECT_TRUE(claude_code::valid_model(std::string(128, 'a')));
  // Besides length, a name is refused for a space, a letter outside ASCII or a leading dash. The
  // dash matters most: such a name on a command line would be read as an option.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("modèle"),
                          std::string("--dangerously-skip-permissions")})
    EXPECT_FALSE(claude_code::valid_model(bad)) << bad;
  // The limit counts characters and not bytes: "hé" is three bytes in UTF-8 but still fits a limit
  // of 2. The ellipsis is added only when something was cut, and comes on top of the limit.
  EXPECT_EQ(claude_code::truncate("héllo", 2), "hé\u2026");
  EXPECT_EQ(claude_code::truncate("hé", 2), "hé");
}

TEST(ClaudeCodeHelpers, ConfigFolderTranscriptsAndWrittenPaths) {
  TempDir tmp;
  // CLAUDE_CONFIG_DIR wins over HOME. An empty value counts as unset, and a HOME of blanks does
  // too, which leaves the relative folder ".claude".
  EXPECT_EQ(claude_code::ClaudeCodeConfig::create(env_of({{"CLAUDE_CONFIG_DIR", "/cfg"}, {"HOME", "/h"}})).config_dir, "/cfg");
  EXPECT_EQ(claude_code::ClaudeCodeConfig::create(env_of({{"CLAUDE_CONFIG_DIR", ""}, {"HOME", "/h"}})).config_dir, "/h/.claude");
  EXPECT_EQ(claude_code::ClaudeCodeConfig::create(env_of({{"HOME", "  "}})).config_dir, ".claude");
  EXPECT_EQ(claude_code::ClaudeCodeConfig::create(env_of({})).permission_mode, "ask");

  auto config = claude_code::ClaudeCodeConfig::create(env_of({{"CLAUDE_CONFIG_DIR", "/cfg"}}));
  // This path does not exist, so it cannot be resolved and is used as written. Slashes, the space
  // and the dot each turn into a dash.
  EXPECT_EQ(config.transcript_dir("/no/such/my project.app"), "/cfg/projects/-no-such-my-project-app");
  EXPECT_EQ(config.transcript_dir("/no/é"), "/cfg/projects/-no--") << "one dash per character";
  fs::create_directories(tmp / "real");
  // A project reached through a link must map to the same transcript folder as its real path, so
  // the expected name is built from the resolved path, not from the link.
  fs::create_symlink(tmp / "real", tmp / "link");
  std::string canonical = fs::canonical(tmp / "real").string();
  for (char& c : canonical) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  EXPECT_EQ(config.transcript_dir(tmp / "link"), fs::path("/cfg/projects") / canonical);

  auto input = [](std::string_view t) { return *json::parse(t); };
  // A relative path is joined to the working folder and an absolute one is kept. NotebookEdit
  // names its file under notebook_path. An empty path, or a tool that does not write, gives
  // nullopt.
  EXPECT_EQ(claude_code::write_path("Write", input(R"({"file_path":"src/a.txt"})"), "/w"), "/w/src/a.txt");
  EXPECT_EQ(claude_code::write_path("Edit", input(R"({"file_path":"/abs/b"})"), "/w"), "/abs/b");
  EXPECT_EQ(claude_code::write_path("NotebookEdit", input(R"({"notebook_path":"n.ipynb"})"), "/w"), "/w/n.ipynb");
  EXPECT_EQ(claude_code::write_path("MultiEdit", input(R"({"file_path":""})"), "/w"), std::nullopt);
  EXPECT_EQ(claude_code::write_path("Read", input(R"({"file_path":"a"})"), "/w"), std::nullopt);
}

// A sink that records what it is given and can refuse.
class RecordingSink : public local_runs::EventSink {
 public:
  explicit RecordingSink(std::string session) : session_(std::move(session)) {}
  std::expected<void, std::string> push(std::string kind, json::Value payload) override {
    if (refuse) return std::unexpected(std::string("run was reclaimed"));
    // Events are kept as kind, colon and JSON text, so a string payload keeps its quotes:
    // message:"later".
    events.push_back(kind + ":" + json::to_string(payload));
    return {};
  }
  std::string session_id() const override { return session_; }
  std::vector<std::string> events;
  bool refuse = false;

 private:
  std::string session_;
};

TEST(ClaudeCodeRegistry, BufferedEventsGoOutInOrderAtBinding) {
  auto claude = claude_code::ClaudeCodeHarness::create(claude_code::ClaudeCodeConfig::create(env_of({})), nullptr);
  auto slot = claude->slot_for("s1");
  // Asking twice for one session must give the same slot; otherwise events buffered in the first
  // would be missed when the sink is bound.
  EXPECT_EQ(claude->slot_for("s1"), slot);
  // Nothing is bound yet, so the slot has to hold these. The values run from 0 to 1000 and the
  // buffer takes 1,000, so it is the newest, 1000, that is lost and 999 that comes last.
  for (int i = 0; i < 1001; ++i) slot->emit("status", json::Value(i));
  EXPECT_EQ(slot->buffered(), 1000u) << "the 1,001st is dropped";
  auto sink = std::make_shared<RecordingSink>("s1");
  // The buffer is flushed inside bind, oldest first: the sink is checked straight afterwards,
  // without waiting.
  claude->bind(sink);
  ASSERT_EQ(sink->events.size(), 1000u);
  EXPECT_EQ(sink->events.front(), "status:0");
  EXPECT_EQ(sink->events.back(), "status:999");
  // Once bound, an event goes straight to the sink and leaves the buffer empty.
  slot->emit("message", json::Value("later"));
  EXPECT_EQ(sink->events.back(), "message:\"later\"");
  EXPECT_EQ(slot->buffered(), 0u);
}

TEST(ClaudeCodeRegistry, ResumeRecordsSurviveARestart) {
  TempDir tmp;
  rt::Runtime rt(1, 1);
  auto open = [&] { return std::make_shared<store::SharedStore>(std::move(*store::Store::open(tmp / "state.sqlite3"))); };
  auto config = claude_code::ClaudeCodeConfig::create(env_of({}));
  {
    // The inner block stands for the first run of the program. Its store and adapter are gone at
    // the closing brace, so whatever the second half recalls must come from the file.
    auto store = open();
    auto claude = claude_code::ClaudeCodeHarness::create(config, nullptr);
    claude->set_store(store);
    // Only this reference is fit to be stored. The next three break one rule each: 101 characters,
    // a dot, and a leading dash.
    claude->remember("s1", "ref-1_a", "/work/p");
    claude->remember("long", std::string(101, 'a'), "/w");
    claude->remember("dot", "a.b", "/w");
    claude->remember("option", "--dangerously-skip-permissions", "/w");
    EXPECT_EQ(claude->recall("dot"), (claude_code::ResumeRecord{"a.b", "/w"})) << "kept in memory as given";
    // The record sits under the session's own key as an array of reference and folder, in that
    // order. Changing either the key or the order would orphan records already on disk.
    auto raw = store->lock()->get<json::Value>("claude_code_last:s1");
    EXPECT_EQ(json::to_string(**raw), R"(["ref-1_a","/work/p"])");
  }
  auto store = open();
  auto claude = claude_code::ClaudeCodeHarness::create(config, nullptr);
  // This miss must not be remembered: the same recall has to succeed once the store is set.
  EXPECT_EQ(claude->recall("s1"), std::nullopt) << "no store yet: memory only";
  claude->set_store(store);
  EXPECT_EQ(claude->recall("s1"), (claude_code::ResumeRecord{"ref-1_a", "/work/p"}));
  EXPECT_EQ(claude->recall("long"), std::nullopt);
  EXPECT_EQ(claude->recall("dot"), std::nullopt);
  EXPECT_EQ(claude->recall("option"), std::nullopt) << "a stored reference never becomes an option";
  EXPECT_EQ(claude->recall("none"), std::nullopt);
}

// Builds a detection result by hand. Status and version are taken as given and not checked against
// each other, so the caller must pass a pair that agrees, such as Old with 2.1.309. Only the None
// status leaves the path unset.
harness::Detected entry(HarnessKind kind, DetectStatus status, std::optional<std::string> version = {}) {
  harness::Detected d;
  d.kind = kind;
  d.status = status;
  d.version = std::move(version);
  d.hostable = harness::hostable(kind);
  if (auto m = harness::min_version(kind)) d.min_version = std::string(*m);
  d.install_url = std::string(harness::install_url(kind));
  if (status != DetectStatus::None) d.path = "/bin/x";
  return d;
}

TEST(HarnessManagerCheck, TargetTable) {
  using M = harness::HarnessManager;
  // Flattens both outcomes to one string so that they can be compared: "ok" with the version, or
  // "-" when there is none, and otherwise the error as JSON.
  auto code = [](const std::vector<harness::Detected>& list, HarnessKind k) -> std::string {
    auto r = M::check_target(list, k);
    if (r) return "ok " + r->second.value_or("-");
    return json::to_string(r.error().serialize());
  };
  EXPECT_EQ(code({entry(HarnessKind::ClaudeCode, DetectStatus::Ok, "2.1.320")}, HarnessKind::ClaudeCode), "ok 2.1.320");
  // 2.1.309 is one below the minimum of 2.1.310. This error alone carries both versions, so the
  // user can be told what to upgrade from and to.
  EXPECT_EQ(code({entry(HarnessKind::ClaudeCode, DetectStatus::Old, "2.1.309")}, HarnessKind::ClaudeCode),
            R"({"code":"HARNESS_OLD","kind":"claude_code","version":"2.1.309","minVersion":"2.1.310","installUrl":"https://docs.anthropic.com/en/docs/claude-code/setup"})");
  EXPECT_EQ(code({entry(HarnessKind::ClaudeCode, DetectStatus::None)}, HarnessKind::ClaudeCode),
            R"({"code":"HARNESS_NOT_INSTALLED","kind":"claude_code","installUrl":"https://docs.anthropic.com/en/docs/claude-code/setup"})");
  // Even for a kind that can be hosted, the Unsupported status is reported as not hostable.
  EXPECT_EQ(code({entry(HarnessKind::ClaudeCode, DetectStatus::Unsupported)}, HarnessKind::ClaudeCode),
            R"({"code":"HARNESS_NOT_HOSTABLE","kind":"claude_code","installUrl":"https://docs.anthropic.com/en/docs/claude-code/setup"})");
  // For a kind that cannot be hosted the status makes no difference: telling the user to install
  // pi would not help, so None does not become HARNESS_NOT_INSTALLED.
  for (auto status : {DetectStatus::None, DetectStatus::Unsupported}) {
    EXPECT_EQ(code({entry(HarnessKind::Pi, status)}, HarnessKind::Pi),
              R"({"code":"HARNESS_NOT_HOSTABLE","kind":"pi","installUrl":"https://github.com/badlogic/pi-mono"})");
  }
}

class ManagerGuard : public ::testing::Test {
 protected:
  ManagerGuard() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    harness::DetectOptions none;  // searches nowhere: nothing is installed
    manager_ = harness::HarnessManager::create(
        store_, claude_code::ClaudeCodeHarness::create(claude_code::ClaudeCodeConfig::create(env_of({})), nullptr), none);
  }
  // Sends a message with no hand-over hook and returns "ok" or the error's display text, which the
  // test uses to see which harness the session was routed to.
  std::string deliver(const std::string& session) {
    local_runs::ClientMessage m;
    m.session_id = session;
    auto r = rt::block_on(manager_->deliver_message(m, {}));
    return r ? "ok" : r.error().display();
  }
  // Declared first and so destroyed last, after the manager and the store.
  rt::Runtime rt_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<harness::HarnessManager> manager_;
};

TEST_F(ManagerGuard, DeliveryNeedsAHarnessThatRunsHere) {
  // With no default, no choice and no record there is no harness to name, hence the general error.
  EXPECT_EQ(deliver("s1"), "No harness is available on this computer");
  // A default that cannot run here may still be saved; the refusal comes at delivery.
  ASSERT_TRUE(manager_->set_default(HarnessKind::Codex));
  EXPECT_EQ(manager_->get_default(), HarnessKind::Codex);
  EXPECT_EQ(deliver("s1"),
            "harness: The selected harness (codex) cannot run on this computer yet. Choose Claude Code in Settings");
  // A session that chose Claude Code, or has a Claude Code record, goes to Claude Code.
  manager_->record_choice("s2", HarnessKind::ClaudeCode);
  // The default is still Codex at this point, so reaching the "Claude Code was not found" error
  // proves that a choice or a record for the session outranks the default.
  manager_->claude()->remember("s3", "r3", "/w");
  for (const char* s : {"s2", "s3"}) {
    EXPECT_EQ(deliver(s), "harness: Claude Code was not found. Install it following the official instructions first") << s;
  }
  // s1 has neither a choice nor a record, so it follows the default as soon as that changes.
  ASSERT_TRUE(manager_->set_default(HarnessKind::ClaudeCode));
  EXPECT_EQ(deliver("s1"), "harness: Claude Code was not found. Install it following the official instructions first");

  // Written behind the manager's back: an unknown name and a value of the wrong type both read as
  // no default. It also shows that the stored value is consulted after set_default has been
  // called.
  ASSERT_TRUE(store_->lock()->put("harness_default", std::string("vim")));
  EXPECT_EQ(manager_->get_default(), std::nullopt);
  ASSERT_TRUE(store_->lock()->put("harness_default", 3));
  EXPECT_EQ(manager_->get_default(), std::nullopt);
  EXPECT_EQ(manager_->session_dir("codex", "/w"), std::nullopt);
  // The adapter was made with an empty environment, so the configuration folder is relative.
  EXPECT_EQ(manager_->session_dir("claude_code", "/no/w"), fs::path(".claude/projects/-no-w"));
}

}  // namespace
