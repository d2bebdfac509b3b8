// The Claude Code adapter's text helpers, transcript flush and ids.

#include "harness/claude_code_text.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>

#include "harness/claude_code_config.h"
#include "json/members.h"
#include "json/write.h"
#include "unicode/text.h"

namespace claude_code {

namespace fs = std::filesystem;

namespace {

// Turns chat messages, tool input and tool output into short text or JSON, sorts HTTP failures,
// forces transcripts to disk and makes random ids. The functions keep no state between calls, so
// their order does not matter. Two chains run through them: flush_transcript walks a tree with
// sync_tree, which hands each file or folder to sync_fd_of, and uuid_simple strips what uuid_v4
// formats from uuid_bytes. Lengths here count UTF-8 characters by skipping continuation bytes, so
// a two-byte letter counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become 10, the
  // variant: 0xFF turns into 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return b;
}

std::error_code sync_fd_of(const fs::path& path, bool dir) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
  if (fd < 0) return {errno, std::generic_category()};
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno and hide why the sync failed.
  int e = errno;
  ::close(fd);
  if (rc != 0) return {e, std::generic_category()};
  return {};
}

}  // namespace

std::string render_input(const local_runs::ClientMessage& m) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (part.empty()) return;
    if (!out.empty()) out += "\n";
    out += part;
  };
  add(m.text.value_or(""));
  for (const auto& a : m.attachments) add("[Attachment " + a.kind + "] " + a.name.value_or(a.ref) + ": " + a.ref);
  return out;
}

std::string describe_tool(std::string_view tool, const json::Value& input) {
  if (const json::Value* c = input.find("command"); c && c->is_string()) return c->as_string();
  for (const char* key : {"file_path", "url"}) {
    if (const json::Value* v = input.find(key); v && v->is_string()) return std::string(tool) + " " + v->as_string();
  }
  return std::string(tool) + " " + truncate(json::to_string(input), 500);
}

json::Value summarize_input(const json::Value& input) {
  const json::Object* obj = input.if_object();
  if (!obj) return input;
  json::Object out;
  out.reserve(obj->size());
  for (const auto& [key, v] : *obj) {
    // The limit is in characters, while the array limit below is in bytes of JSON. An array of 3
    // items that takes 2,500 bytes becomes "<3 项>"; nested objects pass through whole, whatever
    // their size.
    if (v.is_string() && char_count(v.as_string()) > 500) {
      out.push_back(key, "<" + std::to_string(char_count(v.as_string())) + " 字符>");
    } else if (v.is_array() && json::to_string(v).size() > 2000) {
      out.push_back(key, "<" + std::to_string(v.as_array().size()) + " 项>");
    } else {
      out.push_back(key, v);
    }
  }
  return out;
}

std::string tool_result_text(const json::Value& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return content.as_string();
  if (const json::Array* items = content.if_array()) {
    std::string out;
    bool first = true;
    for (const auto& item : *items) {
      const json::Value* t = item.find("text");
      if (!t || !t->is_string()) continue;
      // A flag rather than a test for empty output, so an empty first text still gets its
      // separator: "" and "a" give "\na".
      if (!first) out += "\n";
      out += t->as_string();
      first = false;
    }
    return out;
  }
  return json::to_string(content);
}

std::optional<std::int64_t> exit_code_of(std::string_view output) {
  constexpr std::string_view prefix = "Exit code ";
  if (!output.starts_with(prefix)) return std::nullopt;
  std::string_view rest = output.substr(prefix.size());
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  // "Exit code 12" followed by other text gives 12, while "Exit code -1" has no digit right after
  // the prefix and gives nothing.
  if (n == 0) return std::nullopt;
  std::int64_t code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, code);
  // A number too large for 64 bits ends here, so the caller sees no code instead of a wrapped one.
  if (ec != std::errc() || end != rest.data() + n) return std::nullopt;
  return code;
}

std::optional<AgentHttpError> model_http_error(std::int64_t status, std::string_view text) {
  if (status == 0 || (status >= 200 && status <= 299)) return std::nullopt;
  AgentHttpError e;
  std::string s = std::to_string(status);
  switch (status) {
    case 401: e = {"authentication_failed", {}, false, true}; break;
    case 402: e = {"quota_exhausted", {}, false, true}; break;
    case 403: e = {"upstream_forbidden", {}, false, true}; break;
    case 429: e = {"rate_limited", {}, true, false}; break;
    // Other statuses carry their number in the code: 503 with the text " busy " gives "http_503",
    // the message "busy (HTTP 503)" and retryable, while 404 is neither retryable nor fatal.
    default: e = {"http_" + s, {}, status == 408 || status >= 500, false}; break;
  }
  std::string_view trimmed = unicode::trim(text);
  e.message = trimmed.empty() ? "The agent returned HTTP " + s : std::string(trimmed) + " (HTTP " + s + ")";
  return e;
}

json::Value question_payload(const std::string& approval_id, const std::string& tool, const json::Value& q,
                             std::uint64_t turn) {
  json::Array options;
  // Options may be objects with a "label" or plain strings. Entries of another shape are dropped,
  // so the list sent can be shorter than the one asked, or empty.
  if (const json::Value* opts = q.find("options"); opts && opts->is_array()) {
    for (const auto& o : opts->as_array()) {
      if (const json::Value* label = o.find("label"); label && label->is_string()) {
        options.push_back(*label);
      } else if (o.is_string()) {
        options.push_back(o);
      }
    }
  }
  return json::Object{{"approval_id", approval_id},
                      {"kind", "question"},
                      {"tool", tool},
                      {"question", json::string_or(q, "question")},
                      {"options", std::move(options)},
                      {"turn", json::Value::u64(turn)}};
}

std::error_code sync_tree(const fs::path& path) {
  std::error_code ec;
  // The status of the link itself, not its target, so the walk cannot leave the tree or loop
  // through a linked folder.
  auto st = fs::symlink_status(path, ec);
  if (ec) return ec;
  if (fs::is_regular_file(st)) return sync_fd_of(path, false);
  if (!fs::is_directory(st)) return {};
  fs::directory_iterator it(path, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto e = sync_tree(it->path())) return e;
  }
  // A failed increment turns the iterator into the end one, which leaves the loop as if finished;
  // this check tells the two apart.
  if (ec) return ec;
  (void)sync_fd_of(path, true);
  return {};
}

std::error_code flush_transcript(const fs::path& dir, const std::string& ref) {
  if (auto e = sync_tree(dir / (ref + ".jsonl"))) return e;
  std::error_code ec;
  // A missing folder is normal and counts as success, so the error code of this test is not
  // returned.
  if (fs::is_directory(dir / ref, ec)) return sync_tree(dir / ref);
  return {};
}

std::string uuid_v4() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto b = uuid_bytes();
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string uuid_simple() {
  std::string out = uuid_v4();
  std::erase(out, '-');
  return out;
}

}  // namespace claude_code
