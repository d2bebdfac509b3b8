// A policy change offered to the active sessions with its log line, stopping every channel with
// a reason, and the desktop's event of a session stopped because local execution is off.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "json/write.h"
#include "local_exec/policy/policy_live.h"
#include "temp_dir.h"

namespace {

using local_exec::PolicyOffer;

// Sessions with scripted answers; "gone" stopped between the copy of the ids and its turn.
struct ScriptedSessions : local_exec::LiveSessions {
  std::map<std::string, PolicyOffer> answers;
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> stopped;

  std::vector<std::string> active_ids() const override {
    std::vector<std::string> ids;
    for (const auto& [id, a] : answers) ids.push_back(id);
    ids.push_back("gone");
    return ids;
  }
  std::optional<PolicyOffer> offer_policy(const std::string& id, const local_exec::ExecPolicy&) override {
    auto it = answers.find(id);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }
  bool stop_session(const std::string& id, const std::string& reason) override {
    if (!answers.contains(id)) return false;
    stopped.push_back(id + " " + reason);
    return true;
  }
  std::optional<std::filesystem::path> log_dir() const override { return dir; }
};

std::string log_text(const std::filesystem::path& dir) {
  std::string all;
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path());
    all += std::string(std::istreambuf_iterator<char>(f), {});
  }
  return all;
}

TEST(PolicyLive, ChangeCountsTheSessionsThatTookItOrReconnectAndLogsThem) {
  testing_support::TempDir tmp;
  ScriptedSessions s;
  s.dir = tmp / "logs";
  s.answers = {{"a", PolicyOffer::Unchanged}, {"b", PolicyOffer::Reapplied}, {"c", PolicyOffer::Reconnect},
               {"d", PolicyOffer::Reconnect}};
  auto counts = policy_live::apply_policy_change(s, local_exec::ExecPolicy{});
  EXPECT_EQ(counts.reapplied, 1u);
  EXPECT_EQ(counts.reconnect, 2u);
  EXPECT_NE(log_text(*s.dir).find("session=- event=policy_changed reapplied=1 reconnect=2\n"), std::string::npos)
      << log_text(*s.dir);

  // Nobody affected: nothing logged.
  ScriptedSessions quiet;
  quiet.dir = tmp / "quiet";
  quiet.answers = {{"a", PolicyOffer::Unchanged}};
  counts = policy_live::apply_policy_change(quiet, local_exec::ExecPolicy{});
  EXPECT_EQ(counts.reapplied + counts.reconnect, 0u);
  EXPECT_EQ(log_text(*quiet.dir), "");
}

TEST(PolicyLive, StopEveryChannelWithTheReason) {
  ScriptedSessions s;
  s.answers = {{"a", PolicyOffer::Unchanged}, {"b", PolicyOffer::Unchanged}};
  EXPECT_EQ(policy_live::stop_exec_channels(s, "exec_disabled"), 3u);  // the copied ids, "gone" included
  EXPECT_EQ(s.stopped, (std::vector<std::string>{"a exec_disabled", "b exec_disabled"}));
  EXPECT_EQ(json::to_string(policy_live::exec_disabled_event("s1").serialize()),
            R"({"kind":"state","session_id":"s1","state":"stopped","reason":"exec_disabled"})");
}

}  // namespace
