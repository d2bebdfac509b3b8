// "session_import.prepare" through the binary: the redacted copy, its name, mode, size and
// digest, the id checks and every refusal leaving no copy behind.

#include <regex>

#include "session_import_fixture.h"

namespace {

using namespace import_test;

class ImportPrepare : public Fixture {
 protected:
  json::Value prepare(const std::string& id, const fs::path& dir) {
    return call("session_import.prepare", R"({"id":")" + id + R"(","out_dir":")" + dir.string() + R"("})");
  }
};

TEST_F(ImportPrepare, CopiesLinesRedacted) {
  const std::string untouched = R"({ "type": "user", "n": 1.50, "u": "a\/b" })" "\r\n";
  const std::string masked_in = R"({ "type": "assistant", "t": "é )" + kToken + R"(", "n": 1.50 })" "\r\n";
  const std::string masked_out = R"({"type":"assistant","t":"é [已打码]","n":1.5})" "\n";
  const std::string text_in = "see https://me:pw@host/x and password=abcdefgh\n";
  const std::string text_out = "see https://host/x and password=[已打码]\n";
  write_file(claude / "p" / "s-1.jsonl", untouched + masked_in + text_in + "\n" + "last line");
  json::Value r = prepare("p/s-1", out / "a" / "b");
  const fs::path copy = str(r, "path");
  EXPECT_TRUE(std::regex_match(copy.filename().string(), std::regex(R"(session-import-s-1-\d{16,}\.jsonl)")))
      << text(r);
  EXPECT_EQ(copy.parent_path(), out / "a" / "b");
  const std::string bytes = read_file(copy);
  EXPECT_EQ(bytes, untouched + masked_out + text_out + "\n" + "last line");
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(text(r), R"({"id":"p/s-1","path":")" + copy.string() + R"(","byte_size":)" +
                         std::to_string(bytes.size()) + R"(,"sha256":")" + sha256sum(copy) +
                         R"(","redact_hits":3,"original_session_id":"s-1"})");
  // The same id twice gives two copies.
  json::Value again = prepare("p/s-1", out / "a" / "b");
  EXPECT_NE(str(again, "path"), copy.string());
  EXPECT_EQ(entries(out / "a" / "b"), 2u);
}

// A secret that sits beside a marker the line already held is masked although no marker is added.
TEST_F(ImportPrepare, ASecretBesideAnOldMarkerIsMasked) {
  write_file(claude / "p" / "m.jsonl", R"({"content":"password=[已打码]hunter2hunter2secret"})" "\n");
  json::Value r = prepare("p/m", out);
  EXPECT_EQ(read_file(str(r, "path")), R"({"content":"password=[已打码]"})" "\n");
  EXPECT_EQ(r.find("redact_hits")->as_u64(), 0u);
}

// A printed ".env": the usual secret names are underscore-joined, and each of their values is
// masked while the plain settings beside them stay byte for byte.
TEST_F(ImportPrepare, APrintedEnvFileHasItsSecretNamesMasked) {
  const std::string env_file =
      "NODE_ENV=production\nAWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLE\n"
      "DATABASE_PASSWORD=correct-horse-battery\nSTRIPE_SECRET_KEY=rk_live_51Habcdefgh\n"
      "NPM_TOKEN=npm_abcdefghijklmnop\nGOOGLE_API_KEY=AIzaSyA-abcdefghijkl\nDATABASE_URL=postgres://localhost/app\n";
  std::string quoted;
  json::write_string(env_file, quoted);
  const std::string printed =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":)" + quoted + "}]}}\n";
  const std::string ordinary = user_line("cat .env please");
  write_file(claude / "p" / "env.jsonl", ordinary + printed);
  json::Value r = prepare("p/env", out);
  const std::string copy = read_file(str(r, "path"));
  ASSERT_TRUE(copy.starts_with(ordinary)) << copy;
  const std::string masked = copy.substr(ordinary.size());
  for (const char* name : {"AWS_SECRET_ACCESS_KEY", "DATABASE_PASSWORD", "STRIPE_SECRET_KEY", "NPM_TOKEN", "GOOGLE_API_KEY"}) {
    EXPECT_NE(masked.find(std::string(name) + "=[已打码]\\n"), std::string::npos) << name << " in " << masked;
  }
  for (const char* secret : {"wJalrX", "correct-horse", "rk_live", "npm_abc", "AIzaSy"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.find("NODE_ENV=production\\nAWS"), std::string::npos) << masked;
  EXPECT_NE(masked.find("DATABASE_URL=postgres://localhost/app\\n"), std::string::npos) << masked;
  EXPECT_EQ(r.find("redact_hits")->as_u64(), 5u) << text(r);
}

TEST_F(ImportPrepare, EmptyTranscript) {
  write_file(claude / "p" / "e.jsonl", "");
  json::Value r = prepare("p/e", out);
  EXPECT_EQ(text(*r.find("byte_size")), "0");
  EXPECT_EQ(str(r, "sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ImportPrepare, IdsAndRefusals) {
  write_file(claude / "a" / "b.jsonl", user_line("x"));
  write_file(claude / "real" / "s.jsonl", user_line("x"));
  fs::create_symlink(claude / "real", claude / "linkdir");
  fs::create_symlink(claude / "a" / "b.jsonl", claude / "a" / "l.jsonl");
  fs::create_directories(claude / "a" / "d.jsonl");
  const std::string invalid = R"({"code":"INVALID_ARGUMENT","message":"id is invalid"})";
  const std::string not_found = R"({"code":"NOT_FOUND","message":"session not found"})";
  auto h = start();
  auto ask = [&](const std::string& id, const std::string& dir) {
    return text(call(h, "session_import.prepare", R"({"id":")" + id + R"(","out_dir":")" + dir + R"("})"));
  };
  const std::string o = out.string();
  for (const char* id : {"a", "a/b/c", "a/..", "a/b c", "a/b%", "/b", "a/", "./b", "cx"}) {
    EXPECT_EQ(ask(id, o), invalid) << id;
  }
  for (const char* id : {"linkdir/s", "a/l", "a/d", "a/missing", "none/b"}) EXPECT_EQ(ask(id, o), not_found) << id;
  EXPECT_EQ(ask("a/b", "rel/out"), R"({"code":"INVALID_ARGUMENT","message":"out_dir must be an absolute path"})");
  EXPECT_EQ(ask("cx:2025/01/02/rollout-a", o),
            R"({"code":"INVALID_ARGUMENT","message":"prepare only supports Claude Code sessions; use session_import.pack for Codex"})");
  EXPECT_EQ(text(call(h, "session_import.prepare", R"({"id":"a/b"})")),
            R"({"code":"INVALID_ARGUMENT","message":"missing field `out_dir`"})");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists("rel"));

  grow_sparse(claude / "a" / "big.jsonl", 52'428'801);
  EXPECT_EQ(ask("a/big", o), R"x({"code":"TOO_LARGE","message":"session file exceeds 50 MiB (52428801 bytes)"})x");
  EXPECT_FALSE(fs::exists(out));

  write_file(claude / "a" / "bad.jsonl", user_line("fine") + "bad \xc3\x28 byte\n");
  EXPECT_EQ(ask("a/bad", o), R"({"code":"READ_FAILED","message":"stream did not contain valid UTF-8"})");
  EXPECT_EQ(entries(out), 0u);
}

TEST_F(ImportPrepare, CopyGrownPastTheLimitIsDeleted) {
  // Exactly 50 MiB; the one masked value grows by three bytes.
  const fs::path f = claude / "p" / "grow.jsonl";
  write_file(f, "password=abcdefgh\n");
  grow_sparse(f, 52'428'800);
  EXPECT_EQ(text(prepare("p/grow", out)), R"({"code":"TOO_LARGE","message":"exceeds 50 MiB after redaction"})");
  EXPECT_EQ(entries(out), 0u);
}

}  // namespace
