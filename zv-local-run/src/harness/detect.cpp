// Search directories, the version grammar and the "--version" probe of each kind.

#include "harness/detect.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <charconv>

#include "platform/process_status.h"
#include "rt/select.h"
#include "unicode/text.h"

namespace harness {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

// Finds agent programs on this machine and asks each one for its version. The search folders come
// from the environment once, here; detect_all then runs detect_one for six kinds side by side.
// Each goes from find_executable to a "--version" child, reads its output under a time limit, ends
// it with end_probe and parses the text. The child has to stay unreaped until end_probe, because
// the kill goes to its process group. A missing program or an unreadable version becomes a status,
// not an error.
DetectOptions DetectOptions::create(platform::EnvSource env) {
  DetectOptions o;
  // Has to come before the move below, which leaves env without its content.
  o.search_dirs = detect::default_search_dirs(env);
  o.env = std::move(env);
  return o;
}

namespace detect {

namespace {

// Paths equal component by component: "a/", "a//" and "a" are one folder.
std::string dir_key(const fs::path& p) {
  std::string key;
  for (const auto& part : p) {
    if (part.empty()) continue;
    key += part.string();
    // A zero byte cannot occur in a path, so joining with it keeps "a/b" and "ab" apart.
    key += '\0';
  }
  return key;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  // from_chars does not accept a plus sign, so one is taken off first; a lone "+" is then empty
  // and fails. Numbers over 64 bits fail as well.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

std::optional<Version> parse_word(std::string_view word) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto dot = word.find('.', start);
    pieces.push_back(word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  Version v{};
  if (!parse_u64(pieces[0], v[0]) || !parse_u64(pieces[1], v[1])) return std::nullopt;
  std::string_view third = pieces[2];
  std::size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  // Only the leading digits of the third piece count, so "2.1.310-beta" reads as 2.1.310, while
  // "2.1.x" is refused.
  if (digits == 0 || !parse_u64(third.substr(0, digits), v[2])) return std::nullopt;
  return v;
}

// Decodes one code point of valid UTF-8 at `i` and moves past it.
char32_t next_char(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

std::vector<fs::path> default_search_dirs(const platform::EnvSource& env) {
  std::vector<fs::path> dirs;
  if (auto path = env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      auto colon = rest.find(':');
      dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto home = env("HOME")) {
    for (const char* sub : {".local/bin", ".claude/local", ".npm-global/bin", ".bun/bin", ".volta/bin", ".cargo/bin"}) {
      dirs.push_back(fs::path(*home) / sub);
    }
  }
  dirs.emplace_back("/opt/homebrew/bin");
  dirs.emplace_back("/usr/local/bin");

  std::vector<fs::path> unique;
  std::vector<std::string> seen;
  for (auto& d : dirs) {
    std::string key = dir_key(d);
    if (d.is_absolute()) key.insert(0, "/");
    // The first occurrence stays, which keeps the search order: PATH entries come before the home
    // folders, and those before the two fixed ones.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    unique.push_back(std::move(d));
  }
  return unique;
}

std::optional<fs::path> find_executable(const std::vector<fs::path>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / std::string(name);
    struct stat st {};
    // stat follows links, so a link to a program counts, and the path returned is that of the
    // link. A folder that is missing or cannot be read is passed over.
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return std::nullopt;
}

std::optional<Version> parse_version(std::string_view text) {
  std::size_t i = 0;
  std::size_t word_start = 0;
  // Runs one step past the last character, so the end of the text closes the final word like a
  // separator does. In "v2.1.310 (x)" the "v" closes an empty word, which is refused, and the
  // space closes "2.1.310", which is returned before the rest is looked at.
  while (i <= text.size()) {
    std::size_t at = i;
    bool cut = i == text.size();
    if (!cut) {
      char32_t c = next_char(text, i);
      cut = unicode::is_white_space(c) || c == U'v' || c == U'(' || c == U')';
    } else {
      ++i;
    }
    if (cut) {
      if (auto v = parse_word(text.substr(word_start, at - word_start))) return v;
      word_start = i;
    }
  }
  return std::nullopt;
}

std::string format_version(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

asio::awaitable<std::expected<proc::Child, std::error_code>> spawn_retrying(proc::Command command) {
  auto start = proc::spawn_retrying(std::move(command));
  co_return co_await std::move(start);
}

namespace {

enum class Step { Data, Stop, Exited };

asio::awaitable<Step> read_chunk(proc::ReadPipe& out, std::string& collected) {
  char buf[1024];
  auto reading = out.read_some(buf, sizeof buf);
  auto got = co_await std::move(reading);
  // A read error and the end of the stream are treated alike: what was collected so far is the
  // answer.
  if (!got || *got == 0) co_return Step::Stop;
  collected.append(buf, *got);
  co_return Step::Data;
}

// The child is left unreaped, so its id still names its group when end_probe signals it.
asio::awaitable<Step> exited(proc::Child& child) {
  auto waiting = child.exited();
  co_await std::move(waiting);
  co_return Step::Exited;
}

asio::awaitable<std::string> collect(proc::Child& child, proc::ReadPipe& out) {
  std::string collected;
  for (;;) {
    // Both are awaited because the end of the stream may not come when the child exits: a process
    // it started can still hold the pipe open.
    auto race = read_chunk(out, collected) || exited(child);
    auto r = co_await std::move(race);
    Step step = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    if (step == Step::Stop) co_return collected;
    if (step == Step::Data) {
      // Enough for a version line; a program that keeps printing is cut off here. With chunks of
      // at most 1024 bytes, the text is then at most 5119 bytes long.
      if (collected.size() > 4095) co_return collected;
      continue;
    }
    // The child is gone: whatever it left in the pipe comes at once or not at all.
    for (;;) {
      // The 100 ms start again with each chunk, so they limit the silence, not the whole drain.
      // The limit in read_probe_output covers that.
      auto chunk = rt::with_timeout(std::chrono::milliseconds(100), read_chunk(out, collected));
      auto got = co_await std::move(chunk);
      if (!got || *got == Step::Stop) co_return collected;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_probe_output(proc::Child& child, proc::ReadPipe& out,
                                                              std::chrono::milliseconds limit) {
  // When the limit passes, the result is empty and the text collected so far is lost with the
  // cancelled coroutine.
  auto bounded = rt::with_timeout(limit, collect(child, out));
  co_return co_await std::move(bounded);
}

asio::awaitable<void> end_probe(proc::Child& child) {
  // Nothing has reaped the child yet (the read only watches for its exit), so its group id
  // cannot have been reused by another process.
  child.signal_group(SIGKILL);
  auto waiting = [](proc::Child& c) -> asio::awaitable<void> {
    auto w = c.wait();
    co_await std::move(w);
  };
  // Waiting reaps the killed child, but for one second at most, so a process that is slow to die
  // cannot hold up detection.
  auto bounded = rt::with_timeout(std::chrono::milliseconds(1000), waiting(child));
  co_await std::move(bounded);
}

asio::awaitable<Detected> detect_one(const DetectOptions& options, HarnessKind kind) {
  Detected d;
  d.kind = kind;
  d.install_url = std::string(install_url(kind));
  d.hostable = hostable(kind);
  if (auto min = min_version(kind)) d.min_version = std::string(*min);
  // Stands when no executable is found; the kind, install address and minimum version are filled
  // in by then, so that result carries them too.
  d.status = DetectStatus::None;

  auto exe = find_executable(options.search_dirs, program(kind));
  if (!exe) co_return d;

  proc::Command cmd;
  cmd.program = *exe;
  cmd.args = {"--version"};
  auto starting = detect::spawn_retrying(std::move(cmd));
  auto child = co_await std::move(starting);
  std::optional<Version> version;
  if (child) {
    if (auto out = child->take_stdout()) {
      auto reading = read_probe_output(*child, *out, options.timeout);
      auto text = co_await std::move(reading);
      // Runs whether or not the text arrived in time, since a child that outlived the limit would
      // otherwise keep running.
      auto ending = end_probe(*child);
      co_await std::move(ending);
      // The conversion replaces invalid bytes, and parse_version depends on that because next_char
      // expects valid UTF-8.
      if (text) version = parse_version(unicode::utf8_lossy(*text));
    }
  }
  if (version) d.version = format_version(*version);
  d.path = unicode::utf8_lossy(exe->string());
  // Other kinds end as Unsupported even when their version was read, and so does Claude Code
  // without a readable version. Path and version are already set and stay in the result.
  if (kind != HarnessKind::ClaudeCode || !version) {
    d.status = DetectStatus::Unsupported;
  } else {
    // Versions compare number by number from the left: 2.1.309 is Old, 2.1.310 is Ok, and 2.2.0 is
    // Ok because its second number decides. The min_version field takes no part in this test.
    d.status = *version < Version{2, 1, 310} ? DetectStatus::Old : DetectStatus::Ok;
  }
  co_return d;
}

asio::awaitable<std::vector<Detected>> detect_all(const DetectOptions& options) {
  // The probes overlap, so the wait is about that of the slowest one. The results keep the order
  // written here, whichever finishes first, and options must outlive the wait because each probe
  // holds a reference to it.
  auto all = detect_one(options, HarnessKind::ClaudeCode) && detect_one(options, HarnessKind::Codex) &&
             detect_one(options, HarnessKind::Pi) && detect_one(options, HarnessKind::Opencode) &&
             detect_one(options, HarnessKind::Hermes) && detect_one(options, HarnessKind::DeepseekDsh);
  auto [a, b, c, d, e, f] = co_await std::move(all);
  co_return std::vector<Detected>{std::move(a), std::move(b), std::move(c),
                                  std::move(d), std::move(e), std::move(f)};
}

}  // namespace detect
}  // namespace harness
