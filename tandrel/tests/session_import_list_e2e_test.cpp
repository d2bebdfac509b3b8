// "session_import.list" through the binary: the items, their order and limits, what is left out,
// sources and roots.

#include "session_import_fixture.h"

namespace {

using namespace import_test;

class ImportList : public Fixture {};

TEST_F(ImportList, ClaudeCodeItemsTitlesAndWhatIsLeftOut) {
  const fs::path p = claude / "proj-a";
  write_file(p / "s1.jsonl",
             R"({"type":"summary","summary":"first summary"})" "\n"
             R"({"type":"user","timestamp":"T1","cwd":"/w/)" + kToken + R"(","message":{"content":"hi"}})" "\n"
             R"({"type":"assistant","timestamp":"T2","message":{"model":"m1","content":[{"type":"text","text":"ok"}]}})" "\n"
             R"({"type":"custom-title","customTitle":"  "})" "\n"
             R"({"type":"summary","summary":"use )" + kToken + R"(   and )" + std::string(80, 'x') + R"("})");
  set_mtime(p / "s1.jsonl", 2000);
  // Only "Caveat:" notes and tool uses: nothing counts.
  write_file(p / "s2.jsonl", user_line("Caveat: stuff") +
                                 R"({"type":"assistant","message":{"content":[{"type":"tool_use"}]}})");
  // A user text whose session has the newest time.
  write_file(p / "s3.jsonl", user_line("  many   words\tand\nlines  "));
  set_mtime(p / "s3.jsonl", 3000);
  write_file(p / "bad-utf8.jsonl", user_line("x") + "\xff\n");
  write_file(p / "bad name.jsonl", user_line("x"));
  write_file(claude / "space dir" / "s.jsonl", user_line("x"));
  fs::create_symlink(p / "s3.jsonl", p / "link.jsonl");
  fs::create_symlink(p, claude / "linked-proj");
  // Sub-agent transcripts are only counted: three ".jsonl", not the ".json"; a linked folder adds nothing.
  for (const char* n : {"a.jsonl", "b.jsonl", ".jsonl", "c.json"}) write_file(p / "s1" / "subagents" / n, "");
  fs::create_directories(p / "other");
  fs::create_symlink(p / "s1" / "subagents", p / "other" / "subagents");

  json::Value r = call("session_import.list", "null");
  const std::string title = "use [已打码] and " + std::string(66, 'x') + "…";
  EXPECT_EQ(text(r),
            R"({"root":")" + claude.string() + R"(","source":"claude_code","sessions":[)"
            R"({"id":"proj-a/s3","source":"claude_code","project_dir":"proj-a","cwd":"/w","original_session_id":"s3",)"
            R"("title":"many words and lines","started_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05Z",)"
            R"("modified_at":3000,"message_count":1,"byte_size":)" + std::to_string(fs::file_size(p / "s3.jsonl")) +
            R"(,"too_large":false,"model":null},)"
            R"({"id":"proj-a/s1","source":"claude_code","project_dir":"proj-a","cwd":"/w/)" + kToken +
            R"(","original_session_id":"s1","title":")" + title + R"(","started_at":"T1","updated_at":"T2",)"
            R"("modified_at":2000,"message_count":2,"byte_size":)" + std::to_string(fs::file_size(p / "s1.jsonl")) +
            R"(,"too_large":false,"model":"m1"}],"count":2,"max_bytes":52428800,"internal_count":3})");
}

TEST_F(ImportList, SizeLimitAndTitleLength) {
  const fs::path p = claude / "p";
  grow_sparse(p / "huge.jsonl", 52'428'801);
  set_mtime(p / "huge.jsonl", 100);
  // Exactly the limit is read: a user line, then a hole of NUL bytes that reads as no record.
  write_file(p / "edge.jsonl", user_line(std::string(80, 'e')));
  grow_sparse(p / "edge.jsonl", 52'428'800);
  set_mtime(p / "edge.jsonl", 50);
  json::Value r = call("session_import.list");
  const json::Array& s = r.find("sessions")->as_array();
  ASSERT_EQ(s.size(), 2u) << text(r);
  EXPECT_EQ(text(s[0]),
            R"({"id":"p/huge","source":"claude_code","project_dir":"p","cwd":null,"original_session_id":"huge",)"
            R"("title":null,"started_at":null,"updated_at":null,"modified_at":100,"message_count":0,)"
            R"("byte_size":52428801,"too_large":true,"model":null})");
  EXPECT_EQ(str(s[1], "title"), std::string(80, 'e'));
  EXPECT_EQ(text(*s[1].find("too_large")), "false");
}

TEST_F(ImportList, NewestFiveHundredOnlyAndEmptyOnesNotReplaced) {
  // 600 transcripts; 10 of the 500 newest have no messages.
  for (int i = 0; i < 600; ++i) {
    const fs::path f = claude / ("p" + std::to_string(i % 7)) / ("s" + std::to_string(i) + ".jsonl");
    write_file(f, i % 50 == 0 && i >= 100 ? "" : user_line("m"));
    set_mtime(f, 10'000 + i);
  }
  json::Value r = call("session_import.list");
  EXPECT_EQ(text(*r.find("count")), "490");
  const json::Array& s = r.find("sessions")->as_array();
  ASSERT_EQ(s.size(), 490u);
  EXPECT_EQ(str(s.front(), "original_session_id"), "s599");
  EXPECT_EQ(str(s.back(), "original_session_id"), "s101");
}

TEST_F(ImportList, EqualSecondsKeepScanOrder) {
  for (int i = 0; i < 5; ++i) {
    write_file(claude / "p" / ("t" + std::to_string(i) + ".jsonl"), user_line("m"));
    set_mtime(claude / "p" / ("t" + std::to_string(i) + ".jsonl"), 77);
  }
  std::vector<std::string> scan;
  for (const auto& e : fs::directory_iterator(claude / "p")) scan.push_back("p/" + e.path().stem().string());
  json::Value r = call("session_import.list");
  std::vector<std::string> ids;
  for (const json::Value& item : r.find("sessions")->as_array()) ids.push_back(str(item, "id"));
  EXPECT_EQ(ids, scan);
}

TEST_F(ImportList, Codex) {
  const fs::path day = codex / "2025" / "01" / "15";
  write_file(day / "rollout-x.jsonl",
             R"({"type":"session_meta","payload":{"id":"uuid-1","cwd":"/c"}})" "\n"
             R"({"type":"turn_context","payload":{"model":"gpt-a"}})" "\n"
             R"({"type":"response_item","timestamp":"T0","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions x"}]}})" "\n"
             R"({"type":"response_item","timestamp":"T1","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"do it"}]}})" "\n"
             R"({"type":"response_item","timestamp":"T2","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"no"}]}})" "\n"
             R"({"type":"response_item","timestamp":"T3","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"}]}})");
  set_mtime(day / "rollout-x.jsonl", 500);
  write_file(day / "rollout-y.jsonl",
             R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]}})");
  set_mtime(day / "rollout-y.jsonl", 400);
  write_file(day / "rollout-sub.jsonl",
             R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]}})" "\n"
             R"({"type":"session_meta","payload":{"parent_thread_id":"p"}})");
  write_file(day / "session-x.jsonl", user_line("x"));
  write_file(codex / "25" / "01" / "15" / "rollout-z.jsonl", user_line("x"));
  json::Value r = call("session_import.list", R"({"source":"codex"})");
  EXPECT_EQ(text(*r.find("internal_count")), "1");
  const json::Array& s = r.find("sessions")->as_array();
  ASSERT_EQ(s.size(), 2u) << text(r);
  EXPECT_EQ(text(s[0]),
            R"({"id":"cx:2025/01/15/rollout-x","source":"codex","project_dir":"2025/01/15","cwd":"/c",)"
            R"("original_session_id":"uuid-1","title":"do it","started_at":"T1","updated_at":"T3","modified_at":500,)"
            R"("message_count":2,"byte_size":)" + std::to_string(fs::file_size(day / "rollout-x.jsonl")) +
            R"(,"too_large":false,"model":"gpt-a"})");
  EXPECT_EQ(str(s[1], "original_session_id"), "rollout-y");
  EXPECT_EQ(text(*s[1].find("title")), "null");
}

TEST_F(ImportList, SourcesAndRoots) {
  write_file(home / ".claude" / "projects" / "p" / "s.jsonl", user_line("home"));
  write_file(tmp / "ch" / "sessions" / "2025" / "01" / "02" / "rollout-h.jsonl",
             R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"ch"}]}})");
  {
    auto h = start({{"QUOVANTA_CLOUD_CLAUDE_PROJECTS_DIR", ""}});
    json::Value r = call(h, "session_import.list");
    EXPECT_EQ(str(r, "root"), (home / ".claude" / "projects").string());
    EXPECT_EQ(text(*r.find("count")), "1");
    EXPECT_EQ(text(call(h, "session_import.list", R"({"source":"Codex"})")),
              R"({"code":"INVALID_ARGUMENT","message":"unsupported source: Codex"})");
    EXPECT_EQ(text(call(h, "session_import.list", R"({"source":" codex"})")),
              R"({"code":"INVALID_ARGUMENT","message":"unsupported source:  codex"})");
    EXPECT_EQ(text(call(h, "session_import.list", R"({"source":1})")),
              R"({"code":"INVALID_ARGUMENT","message":"invalid type: integer `1`, expected a string"})");
  }
  {
    auto h = start({{"CODEX_HOME", (tmp / "ch").string()}}, {"QUOVANTA_CLOUD_CODEX_SESSIONS_DIR"});
    json::Value r = call(h, "session_import.list", R"({"source":"codex"})");
    EXPECT_EQ(str(r, "root"), (tmp / "ch" / "sessions").string());
    EXPECT_EQ(text(*r.find("count")), "1");
  }
  {
    auto h = start({}, {"HOME", "QUOVANTA_CLOUD_CLAUDE_PROJECTS_DIR", "QUOVANTA_CLOUD_CODEX_SESSIONS_DIR"});
    EXPECT_EQ(text(call(h, "session_import.list")),
              R"({"code":"NOT_FOUND","message":"claude_code session directory not found"})");
    EXPECT_EQ(text(call(h, "session_import.list", R"({"source":"codex"})")),
              R"({"code":"NOT_FOUND","message":"codex session directory not found"})");
    EXPECT_EQ(text(call(h, "session_import.pack", R"({"id":"cx:2025/01/02/rollout-a","out_dir":"/x"})")),
              R"({"code":"NOT_FOUND","message":"codex session directory not found"})");
  }
  // A missing root lists nothing.
  json::Value empty = call("session_import.list", R"({"source":"claude_code"})");
  EXPECT_EQ(text(empty), R"({"root":")" + claude.string() +
                             R"(","source":"claude_code","sessions":[],"count":0,"max_bytes":52428800,"internal_count":0})");
}

TEST_F(ImportList, ServedBeforeAndAfterInit) {
  write_file(claude / "p" / "s.jsonl", user_line("x"));
  auto h = start({{"ZV_DEVICE_MUX", "off"}});
  EXPECT_EQ(text(*call(h, "session_import.list").find("count")), "1");
  json::Value init = call(h, "helper.init",
                          R"({"data_dir":")" + (tmp / "data").string() +
                              R"(","client_device_id":"d","device_name":"n","client_version":"1",)"
                              R"("legacy_data_dirs":[],"zorvick_base":"http://127.0.0.1:9"})");
  ASSERT_NE(init.find("protocol"), nullptr) << text(init);
  EXPECT_EQ(text(*call(h, "session_import.list").find("count")), "1");
  const std::string params = R"({"id":"p/s","out_dir":")" + out.string() + R"("})";
  EXPECT_EQ(str(call(h, "session_import.prepare", params), "original_session_id"), "s");
  EXPECT_EQ(str(call(h, "session_import.pack", params), "format"), "cshare");
}

}  // namespace
