// The skill index: which skills and commands a source yields, their names, texts and file lists,
// the passes that fit the index into its budget, its refusals, and the "skill_index" request.

#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "local_exec/exec/executor.h"
#include "local_exec/op_runner.h"
#include "local_exec/skill_index.h"
#include "rt/runtime.h"
#include "temp_dir.h"
#include "zv_redact/redactor.h"

namespace {

namespace fs = std::filesystem;
using local_exec::OpError;
using testing_support::write_file;

using testing_support::json_of;

std::string skill_md(std::string_view name, std::string_view description) {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nbody\n";
}

std::vector<std::string> names(const json::Value& index, std::string_view list) {
  std::vector<std::string> out;
  for (const auto& e : index.find(list)->as_array()) out.push_back(e.find("name")->as_string());
  return out;
}

json::Value index_of(const fs::path& dir, std::uint64_t max = skill_index::kMaxIndexBytes) {
  auto r = skill_index::build_index(dir, max);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? r->first : json::Value();
}

TEST(SkillIndex, Refusals) {
  testing_support::TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_directories(tmp / "empty/skills/notaskill");
  write_file(tmp / "empty/commands/notes.txt");
  const local_exec::ArchiveResolver to = [&](const std::string& root, const std::optional<fs::path>&) {
    if (root == "unknown") return std::optional<fs::path>();
    return std::optional<fs::path>(tmp / root);
  };
  struct Case {
    std::string_view args;
    const local_exec::ArchiveResolver* resolver;
    OpError error;
  };
  const Case cases[] = {
      {R"({})", &to, {"protocol", "缺少 source_root"}},
      {R"({"source_root":""})", &to, {"protocol", "缺少 source_root"}},
      {R"({"source_root":7})", &to, {"protocol", "缺少 source_root"}},
      {R"({"source_root":"file"})", nullptr, {"denied", "这一项不在本机当前的清单里（或已关闭）"}},
      {R"({"source_root":"unknown"})", &to, {"denied", "这一项不在本机当前的清单里（或已关闭）"}},
      {R"({"source_root":"missing"})", &to, {"not_found", "来源目录不在"}},
      {R"({"source_root":"file"})", &to, {"not_found", "来源不是目录"}},
      {R"({"source_root":"empty"})", &to, {"not_found", "目录里没有 SKILL.md，也没有插件的 skills / commands"}},
  };
  for (const auto& c : cases) {
    auto r = skill_index::run_skill_index(json_of(c.args), c.resolver, std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
  // A folder named like a command is walked, not read; a SKILL.md that is a folder cannot be read.
  fs::create_directories(tmp / "dirmd/commands/b.md");
  EXPECT_EQ(skill_index::build_index(tmp / "dirmd", 1000).error().code, "not_found");
  fs::create_directories(tmp / "bad/SKILL.md");
  auto unreadable = skill_index::read_text(tmp / "bad/SKILL.md", 10);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(),
            (OpError{"internal", "读不了 " + (tmp / "bad/SKILL.md").string() + "：Is a directory (os error 21)"}));
}

TEST(SkillIndex, ASingleSkillAtTheTopHidesEverythingElse) {
  testing_support::TempDir tmp;
  const fs::path src = tmp / "src";
  write_file(src / "SKILL.md", skill_md("ghp_abcdefghijklmnopqrstuvwxyz0123", "uses sk-abcdefghijklmnopqrstuv"));
  write_file(src / "docs/SKILL.md");
  write_file(src / ".DS_Store");
  write_file(src / "deep/.DS_Store");
  write_file(src / ".env");
  write_file(src / "node_modules/x.js");
  write_file(src / ".git/config");
  write_file(src / "skills/other/SKILL.md", skill_md("other", "d"));
  write_file(src / "commands/review.md", "r");
  fs::create_symlink(src / ".env", src / "link");
  fs::create_symlink(src, tmp / "via-link");

  auto index = index_of(tmp / "via-link");
  const fs::path real = fs::canonical(src);
  EXPECT_EQ(index.find("root")->as_string(), real.string());
  EXPECT_EQ(index.find("commands"), nullptr);
  ASSERT_EQ(index.find("skills")->as_array().size(), 1u);
  const json::Value& s = index.find("skills")->as_array()[0];
  EXPECT_EQ(json::to_string(s),
            json::to_string(json_of(R"({"name":"[已打码]","dir":")" + real.string() + R"(","skill_md":)" +
                               json::to_string(json::Value(skill_md("ghp_abcdefghijklmnopqrstuvwxyz0123",
                                                                    "uses sk-abcdefghijklmnopqrstuv"))) +
                               R"(,"description":"uses [已打码]","files":[".env","commands/review.md","docs/SKILL.md","skills/other/SKILL.md"]})")));
}

TEST(SkillIndex, PluginSkillsAndCommands) {
  testing_support::TempDir tmp;
  const fs::path src = tmp / "plugin";
  write_file(src / "skills/a/SKILL.md", skill_md("alpha", "first"));
  write_file(src / "skills/plain/SKILL.md", "no frontmatter");
  write_file(tmp / "elsewhere/SKILL.md", skill_md("linked", "x"));
  write_file(tmp / "elsewhere/README.md", skill_md("readme", "x"));
  fs::create_directories(src / "skills/d");
  fs::create_symlink(tmp / "elsewhere/SKILL.md", src / "skills/d/SKILL.md");
  fs::create_directories(src / "skills/r");
  fs::create_symlink(tmp / "elsewhere/README.md", src / "skills/r/SKILL.md");
  fs::create_directory_symlink(tmp / "elsewhere", src / "skills/viadirlink");
  for (std::string_view f : {"review.md", "git/commit.md", "notes.txt", "x.md.md", ".md", "README.MD", ".notes.md",
                             ".hidden/y.md"}) {
    write_file(src / "commands" / f, std::string(f));
  }
  auto index = index_of(src);
  EXPECT_EQ(names(index, "skills"), (std::vector<std::string>{"alpha", "linked", "plain"}));
  EXPECT_EQ(index.find("skills")->as_array()[1].find("dir")->as_string(), (fs::canonical(src) / "skills/d").string());
  EXPECT_EQ(index.find("skills")->as_array()[2].find("description"), nullptr);
  EXPECT_EQ(names(index, "commands"), (std::vector<std::string>{"", ".notes", "git:commit", "review", "x"}));
  EXPECT_EQ(index.find("commands")->as_array()[2].find("body")->as_string(), "git/commit.md");

  // A skills folder that is itself a link contributes nothing; commands alone still make an index.
  const fs::path linked = tmp / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(src / "skills", linked / "skills");
  write_file(linked / "commands/only.md", "o");
  auto only = index_of(linked);
  EXPECT_TRUE(only.find("skills")->as_array().empty());
  EXPECT_EQ(names(only, "commands"), (std::vector<std::string>{"only"}));
}

TEST(SkillIndex, LimitsOnCountsAndTexts) {
  testing_support::TempDir tmp;
  const fs::path src = tmp / "many";
  for (int i = 0; i < 51; ++i) write_file(src / "skills" / fmt::format("s{:02}", i) / "SKILL.md", "s");
  for (int i = 0; i < 101; ++i) write_file(src / "commands" / fmt::format("c{:03}.md", i), "c");
  auto index = index_of(src);
  EXPECT_EQ(index.find("skills")->as_array().size(), 50u);
  EXPECT_EQ(names(index, "skills").back(), "s49");
  EXPECT_EQ(index.find("commands")->as_array().size(), 100u);
  EXPECT_EQ(names(index, "commands").back(), "c099");

  // Texts: exactly at the limit kept whole, one byte over cut back to a character boundary.
  struct Case {
    std::string text;
    std::size_t keep;
    std::string kept;
    bool cut;
  };
  const std::string full(65'536, 'a');
  const Case cases[] = {
      {full, 65'536, full, false},
      {full + "b", 65'536, full, true},
      {std::string(65'535, 'a') + "中", 65'536, std::string(65'535, 'a'), true},
      {std::string(16'383, 'a') + "\xff\xfe", 16'384, std::string(16'383, 'a'), true},  // U+FFFD is 3 bytes
      {std::string(10, 'a') + "\xff", 16'384, std::string(10, 'a') + "\xEF\xBF\xBD", false},
      {std::string(200'000, 'z'), 16'384, std::string(16'384, 'z'), true},
  };
  for (const auto& c : cases) {
    write_file(tmp / "t", c.text);
    auto r = skill_index::read_text(tmp / "t", c.keep);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, c.kept) << c.text.size();
    EXPECT_EQ(r->second, c.cut) << c.text.size();
  }
  write_file(tmp / "one/SKILL.md", full + "b");
  const json::Value one = index_of(tmp / "one");
  const json::Value& s = one.find("skills")->as_array()[0];
  EXPECT_EQ(s.find("skill_md")->as_string().size(), 65'536u);
  EXPECT_EQ(s.find("truncated")->as_bool(), true);
}

TEST(SkillIndex, PassesTradeDetailForSize) {
  testing_support::TempDir tmp;
  const fs::path src = tmp / "big";
  // 17 full SKILL.md texts do not fit 1,020 KiB, with or without file lists; 32 KiB texts do.
  for (int i = 0; i < 17; ++i) {
    const fs::path d = src / "skills" / fmt::format("s{:02}", i);
    write_file(d / "SKILL.md", std::string(65'536, 'm'));
    write_file(d / "ref.txt");
  }
  write_file(src / "skills/s00/extra/deeper.txt");
  auto index = index_of(src);
  EXPECT_LE(json::to_string(index).size(), skill_index::kMaxIndexBytes);
  for (const auto& s : index.find("skills")->as_array()) {
    EXPECT_EQ(s.find("skill_md")->as_string().size(), 32'768u);
    EXPECT_EQ(s.find("files"), nullptr);
    EXPECT_EQ(s.find("truncated")->as_bool(), true);
  }

  // Too long only with file lists: none listed, and only skills that have files are marked.
  const fs::path small = tmp / "small";
  write_file(small / "skills/a/SKILL.md", "a");
  write_file(small / "skills/b/SKILL.md", "b");
  for (int i = 0; i < 40; ++i) write_file(small / "skills/a" / fmt::format("file-with-a-long-name-{:02}.txt", i));
  const std::uint64_t without = skill_index::json_len(
      skill_index::listing(fs::canonical(small), {skill_index::read_skill(fs::canonical(small) / "skills/a", {}).value(),
                                                  skill_index::read_skill(fs::canonical(small) / "skills/b", {}).value()},
                           std::vector<skill_index::Command>{}, true, std::nullopt));
  auto omitted = index_of(small, without);
  EXPECT_EQ(json::to_string(omitted.find("skills")->as_array()[0]),
            R"({"name":"a","dir":")" + (fs::canonical(small) / "skills/a").string() + R"(","skill_md":"a","truncated":true})");
  EXPECT_EQ(omitted.find("skills")->as_array()[1].find("truncated"), nullptr);

  auto too_large = skill_index::build_index(src, 4 * 1024);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), (OpError{"too_large", "索引超过 4 KiB（17 个 Skill）"}));
}

TEST(SkillIndex, TheRequestGrantsTheSourceForReadingOnlyOnSuccess) {
  rt::Runtime rt(2, 2);
  rt.start();
  testing_support::TempDir tmp;
  write_file(tmp / "home/x");
  write_file(tmp / "src/SKILL.md", skill_md("s", "d"));
  fs::create_directories(tmp / "nothing");
  auto executor = local_exec::Executor::create(*local_exec::Roots::create({tmp / "home"}), "/bin/sh", {},
                                               local_exec::ExecLimits{});
  executor->set_archive_resolver(std::make_shared<const local_exec::ArchiveResolver>(
      [&](const std::string& root, const std::optional<fs::path>&) { return std::optional<fs::path>(tmp / root); }));
  auto run = [&](std::string_view args) {
    local_exec::OpCall call;
    call.executor = executor;
    call.op = "skill_index";
    call.args = json_of(args);
    call.stop = local_exec::Stop::make();
    return rt::block_on(exec::run_op(std::move(call)));
  };
  auto failed = run(R"({"source_root":"nothing"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "not_found");
  EXPECT_TRUE(executor->read_grants().empty());
  auto ok = run(R"({"source_root":"src"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->find("skill_index")->find("root")->as_string(), fs::canonical(tmp / "src").string());
  EXPECT_EQ(executor->read_grants(), (std::vector<fs::path>{fs::canonical(tmp / "src")}));
}

}  // namespace
