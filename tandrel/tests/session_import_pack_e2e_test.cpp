// "session_import.pack" through the binary: the ZIP file checked field by field and read back by
// libzip and by Python's zipfile, the manifest and events, the limits and the refusals.

#include <zip.h>
#include <zlib.h>

#include <cstdint>

#include "session_import_fixture.h"

namespace {

using namespace import_test;

class ImportPack : public Fixture {
 protected:
  json::Value pack(const std::string& id) {
    return call("session_import.pack", R"({"id":")" + id + R"(","out_dir":")" + out.string() + R"("})");
  }
};

std::uint32_t u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); }

struct Entry {
  std::string name;
  std::string bytes;
};

// Every entry as libzip reads it, CRC checked by libzip on the way.
std::vector<Entry> read_with_libzip(const fs::path& p) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << err;
  std::vector<Entry> out;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    std::string bytes(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
    char extra;
    EXPECT_EQ(zip_fread(f, &extra, 1), 0);
    zip_fclose(f);
    out.push_back({st.name, bytes});
  }
  zip_close(z);
  return out;
}

int python_zipfile_test(const fs::path& p) {
  return std::system(("python3 -m zipfile -t '" + p.string() + "' >/dev/null").c_str());
}

// The fixed fields of every header, by offset.
void check_headers(const std::string& a, const std::vector<Entry>& entries) {
  std::size_t at = 0;
  std::vector<std::size_t> offsets;
  for (const Entry& e : entries) {
    offsets.push_back(at);
    ASSERT_EQ(u32(a, at), 0x04034B50u);
    EXPECT_EQ(u16(a, at + 4), 20u);
    EXPECT_EQ(u16(a, at + 6), 0x0800u);
    EXPECT_EQ(u16(a, at + 8), 8u);
    EXPECT_EQ(u16(a, at + 10), 0u);
    EXPECT_EQ(u16(a, at + 12), 0x0021u);
    EXPECT_EQ(u32(a, at + 14), crc32(0, reinterpret_cast<const Bytef*>(e.bytes.data()), e.bytes.size()));
    EXPECT_EQ(u32(a, at + 22), e.bytes.size());
    EXPECT_EQ(u16(a, at + 26), e.name.size());
    EXPECT_EQ(u16(a, at + 28), 0u);
    EXPECT_EQ(a.substr(at + 30, e.name.size()), e.name);
    at += 30 + e.name.size() + u32(a, at + 18);
  }
  const std::size_t cd = at;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(u32(a, at), 0x02014B50u);
    EXPECT_EQ(u16(a, at + 4), 0x0314u);
    EXPECT_EQ(u16(a, at + 6), 20u);
    EXPECT_EQ(u16(a, at + 8), 0x0800u);
    EXPECT_EQ(u16(a, at + 10), 8u);
    EXPECT_EQ(u32(a, at + 12), 0x00210000u);  // time 0, date 1980-01-01
    EXPECT_EQ(u32(a, at + 16), u32(a, offsets[i] + 14));
    EXPECT_EQ(u32(a, at + 20), u32(a, offsets[i] + 18));
    EXPECT_EQ(u32(a, at + 24), entries[i].bytes.size());
    EXPECT_EQ(u16(a, at + 28), entries[i].name.size());
    EXPECT_EQ(u32(a, at + 30), 0u);  // extra and comment lengths
    EXPECT_EQ(u32(a, at + 34), 0u);  // disk and internal attributes
    EXPECT_EQ(u32(a, at + 38), 0x81A40000u);
    EXPECT_EQ(u32(a, at + 42), offsets[i]);
    at += 46 + entries[i].name.size();
  }
  ASSERT_EQ(a.size(), at + 22);
  EXPECT_EQ(u32(a, at), 0x06054B50u);
  EXPECT_EQ(u32(a, at + 4), 0u);
  EXPECT_EQ(u16(a, at + 8), entries.size());
  EXPECT_EQ(u16(a, at + 10), entries.size());
  EXPECT_EQ(u32(a, at + 12), at - cd);
  EXPECT_EQ(u32(a, at + 16), cd);
  EXPECT_EQ(u16(a, at + 20), 0u);
}

TEST_F(ImportPack, ClaudeCodePackage) {
  const std::string transcript =
      R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","sessionId":"sess-1","cwd":"/w/proj","gitBranch":"main","version":"2.0","message":{"content":"fix )" + kToken + R"( please"}})" "\n"
      "not json\n"
      R"({"type":"assistant","timestamp":"2025-01-02T03:04:06Z","message":{"model":"claude-x","content":[{"type":"text","text":"on it"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})" "\n"
      R"({"type":"user","timestamp":"2025-01-02T03:04:07Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}})" "\n";
  write_file(claude / "proj" / "s-9.jsonl", transcript);
  json::Value r = pack("proj/s-9");
  const fs::path file = str(r, "path");
  ASSERT_TRUE(fs::exists(file)) << text(r);
  const std::string bytes = read_file(file);
  EXPECT_EQ(file.parent_path(), out);
  EXPECT_TRUE(file.filename().string().starts_with("session-import-s-9-"));
  EXPECT_TRUE(file.filename().string().ends_with(".cshare"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::vector<Entry> entries = read_with_libzip(file);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "manifest.json");
  EXPECT_EQ(entries[1].name, "events.jsonl");
  EXPECT_EQ(entries[2].name, "native/s-9.jsonl");
  check_headers(bytes, entries);
  EXPECT_EQ(python_zipfile_test(file), 0);

  EXPECT_EQ(entries[0].bytes,
            "{\n"
            "  \"format\": \"zv.cshare/1\",\n"
            "  \"source\": \"claude_code\",\n"
            "  \"original_session_id\": \"sess-1\",\n"
            "  \"harness\": \"claude_code\",\n"
            "  \"created_at\": \"2025-01-02T03:04:05Z\",\n"
            "  \"last_active_at\": \"2025-01-02T03:04:07Z\",\n"
            "  \"counts\": {\n"
            "    \"messages\": 2,\n"
            "    \"turns\": 1,\n"
            "    \"tool_calls\": 1\n"
            "  },\n"
            "  \"native\": {\n"
            "    \"harness\": \"claude_code\",\n"
            "    \"files\": [\n"
            "      \"s-9.jsonl\"\n"
            "    ],\n"
            "    \"harness_version\": \"2.0\"\n"
            "  },\n"
            "  \"title\": \"fix [已打码] please\",\n"
            "  \"project\": {\n"
            "    \"name\": \"proj\",\n"
            "    \"cwd\": \"/w/proj\",\n"
            "    \"branch\": \"main\"\n"
            "  },\n"
            "  \"model\": \"claude-x\"\n"
            "}");
  EXPECT_EQ(entries[1].bytes,
            R"({"seq":1,"type":"message","payload":{"role":"user","text":"fix [已打码] please","turn":1},"occurred_at":"2025-01-02T03:04:05Z"})" "\n"
            R"({"seq":2,"type":"message","payload":{"role":"assistant","text":"on it","turn":1},"occurred_at":"2025-01-02T03:04:06Z"})" "\n"
            R"({"seq":3,"type":"tool","payload":{"tool_call_id":"t1","tool":"Bash","phase":"finished","input":{"command":"ls"},"turn":1,"output":"a.txt"},"occurred_at":"2025-01-02T03:04:06Z"})" "\n");
  EXPECT_EQ(std::count(entries[2].bytes.begin(), entries[2].bytes.end(), '\n'), 3);
  EXPECT_EQ(entries[2].bytes.find("ghp_"), std::string::npos);

  const std::string sha = sha256sum(file);
  EXPECT_EQ(text(r), R"({"id":"proj/s-9","source":"claude_code","format":"cshare","path":")" + file.string() +
                         R"(","byte_size":)" + std::to_string(bytes.size()) + R"(,"sha256":")" + sha +
                         R"(","redact_hits":1,"original_session_id":"sess-1","counts":{"messages":2,"turns":1,"tool_calls":1}})");
}

// Neither the events nor the native copy keep a secret that sat beside a marker already there.
TEST_F(ImportPack, ASecretBesideAnOldMarkerIsMaskedEverywhere) {
  write_file(claude / "proj" / "s-m.jsonl",
             R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"content":"password=[已打码]hunter2hunter2secret"}})" "\n"
             R"({"type":"assistant","timestamp":"2025-01-02T03:04:06Z","message":{"content":[{"type":"tool_use","id":"t1","name":"Write","input":{"content":"-----BEGIN PRIVATE KEY-----\n[已打码]\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----"}}]}})" "\n");
  json::Value r = pack("proj/s-m");
  std::vector<Entry> entries = read_with_libzip(str(r, "path"));
  ASSERT_EQ(entries.size(), 3u);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.bytes.find("hunter2"), std::string::npos) << e.name << ": " << e.bytes;
    EXPECT_EQ(e.bytes.find("MIIEvQIBADANBg"), std::string::npos) << e.name << ": " << e.bytes;
  }
}

TEST_F(ImportPack, CodexPackageAndFallbacks) {
  const fs::path day = codex / "2025" / "01" / "02";
  write_file(day / "rollout-a.jsonl",
             R"({"type":"session_meta","payload":{"id":")" + std::string(129, 'i') + R"(","git":{"repository_url":"https://u:p@h/r"}}})" "\n"
             R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}})" "\n");
  set_mtime(day / "rollout-a.jsonl", 86400 + 3661);
  json::Value r = pack("cx:2025/01/02/rollout-a");
  EXPECT_EQ(str(r, "source"), "codex");
  EXPECT_EQ(str(r, "original_session_id"), "rollout-a");
  const fs::path file = str(r, "path");
  EXPECT_TRUE(file.filename().string().starts_with("session-import-rollout-a-")) << text(r);
  std::vector<Entry> entries = read_with_libzip(file);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].name, "native/rollout-a.jsonl");
  EXPECT_EQ(python_zipfile_test(file), 0);
  EXPECT_EQ(entries[0].bytes,
            "{\n  \"format\": \"zv.cshare/1\",\n  \"source\": \"codex\",\n  \"original_session_id\": \"rollout-a\",\n"
            "  \"harness\": \"codex\",\n  \"created_at\": \"1970-01-02T01:01:01Z\",\n"
            "  \"last_active_at\": \"1970-01-02T01:01:01Z\",\n"
            "  \"counts\": {\n    \"messages\": 1,\n    \"turns\": 1,\n    \"tool_calls\": 0\n  },\n"
            "  \"native\": {\n    \"harness\": \"codex\",\n    \"files\": [\n      \"rollout-a.jsonl\"\n    ]\n  },\n"
            "  \"title\": \"hello\",\n  \"project\": {\n    \"git_remote\": \"https://h/r\"\n  }\n}");
}

TEST_F(ImportPack, Refusals) {
  write_file(claude / "p" / "empty.jsonl", R"({"type":"summary","summary":"s"})" "\n");
  const fs::path day = codex / "2025" / "01" / "02";
  write_file(day / "rollout-sub.jsonl", R"({"type":"session_meta","payload":{"parent_thread_id":"x"}})");
  fs::create_directories(codex / "2025" / "01" / "real");
  write_file(codex / "2025" / "01" / "real" / "rollout-l.jsonl", "");
  fs::create_symlink(codex / "2025" / "01" / "real", codex / "2025" / "01" / "03");
  fs::create_symlink(day / "rollout-sub.jsonl", day / "rollout-link.jsonl");
  auto h = start();
  auto ask = [&](const std::string& id, const std::string& dir) {
    return text(call(h, "session_import.pack", R"({"id":")" + id + R"(","out_dir":")" + dir + R"("})"));
  };
  const std::string o = out.string();
  EXPECT_EQ(ask("p/empty", o),
            R"({"code":"INVALID_ARGUMENT","message":"This session has no messages to import","details":{"reason":"no_messages"}})");
  EXPECT_EQ(ask("cx:2025/01/02/rollout-sub", o),
            R"({"code":"INVALID_ARGUMENT","message":"A subagent session can't be imported on its own","details":{"reason":"subagent_session"}})");
  const std::string invalid = R"({"code":"INVALID_ARGUMENT","message":"id is invalid"})";
  for (const char* id : {"cx:", "cx:2025/1/02/rollout-a", "cx:2025/01/02/rollout-a/b", "cx:2025/01/02/session-a",
                         "cx:2025/01/02/rollout", "cx:2025/01/02/rollout-a b", "cx:25/01/02/rollout-a"}) {
    EXPECT_EQ(ask(id, o), invalid) << id;
  }
  const std::string not_found = R"({"code":"NOT_FOUND","message":"session not found"})";
  EXPECT_EQ(ask("cx:2025/01/03/rollout-l", o), not_found);
  EXPECT_EQ(ask("cx:2025/01/02/rollout-link", o), not_found);
  EXPECT_EQ(ask("cx:2025/00/99/rollout-", o), not_found);
  EXPECT_EQ(ask("p/empty", "rel"), R"({"code":"INVALID_ARGUMENT","message":"out_dir must be an absolute path"})");
  grow_sparse(claude / "p" / "big.jsonl", 52'428'801);
  EXPECT_EQ(ask("p/big", o), R"({"code":"TOO_LARGE","message":"session file is 52428801 bytes, exceeding 50 MiB"})");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ImportPack, EventLimits) {
  auto h = start();
  auto ask = [&](const std::string& id) {
    return call(h, "session_import.pack", R"({"id":")" + id + R"(","out_dir":")" + out.string() + R"("})");
  };
  std::string lines;
  for (int i = 0; i < 100'000; ++i) lines += R"({"type":"user","message":{"content":"m"}})" "\n";
  write_file(claude / "p" / "max.jsonl", lines);
  write_file(claude / "p" / "over.jsonl", lines + R"({"type":"user","message":{"content":"m"}})");
  EXPECT_EQ(text(*ask("p/max").find("counts")), R"({"messages":100000,"turns":100000,"tool_calls":0})");
  EXPECT_EQ(text(ask("p/over")),
            R"({"code":"TOO_LARGE","message":"100001 events, exceeding the limit of 100000"})");

  // One message of control characters: each becomes a six-byte escape in its event line.
  const std::string ts = "2025-01-02T03:04:05Z";
  const std::size_t overhead =
      std::string(R"({"seq":1,"type":"message","payload":{"role":"user","text":"","turn":1},"occurred_at":"2025-01-02T03:04:05Z"})").size();
  auto line_of = [&](std::size_t total) {
    const std::size_t body = total - overhead;
    return std::string(body % 6, 'a') + std::string(body / 6, '\x01');
  };
  write_file(claude / "p" / "fits.jsonl", user_line(line_of(4'194'304), ts));
  write_file(claude / "p" / "long.jsonl", user_line(line_of(4'194'305), ts));
  EXPECT_EQ(text(*ask("p/fits").find("counts")), R"({"messages":1,"turns":1,"tool_calls":0})");
  EXPECT_EQ(text(ask("p/long")),
            R"({"code":"TOO_LARGE","message":"event 1 is 4194305 bytes, exceeding the per-line limit of 4194304"})");
  EXPECT_EQ(entries(out), 2u);  // only the two accepted packages
}

}  // namespace
