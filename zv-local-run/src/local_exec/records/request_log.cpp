// Request log ring and request summaries.

#include "local_exec/records/request_log.h"

#include "json/members.h"
#include "unicode/text.h"

namespace local_exec {

// Keeps a bounded request log behind one mutex and, separately, turns a request's arguments into
// one display line. A push with a known request id overwrites that entry where it stands, so an
// update neither grows nor reorders the log. The summary picks a raw string by op, repairs its
// UTF-8, folds white space and cuts last, so the limit counts folded text.
void RequestLog::push(LogEntry entry) {
  std::lock_guard lock(m_);
  for (auto& e : ring_) {
    if (e.request_id == entry.request_id) {
      e = std::move(entry);
      return;
    }
  }
  // With 200 entries held, a new id makes 201 and the loop below drops the front one, the oldest.
  ring_.push_back(std::move(entry));
  while (ring_.size() > kMaxEntries) ring_.pop_front();
}

std::vector<LogEntry> RequestLog::entries() const {
  std::lock_guard lock(m_);
  // Copied while the lock is held, so the caller can walk the result without it.
  return {ring_.begin(), ring_.end()};
}

}  // namespace local_exec

namespace session {

namespace {

constexpr std::size_t kSummaryChars = 160;

// One UTF-8 character starting at `i`; invalid bytes were replaced before, so the lead byte
// tells the length.
std::size_t char_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    // E3 80 80 gives 0x3 << 12 = U+3000, the ideographic space, which a bytewise test would miss.
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

std::string fold_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    // Held to the bytes left, so decode never reads past the end.
    std::size_t n = std::min(char_len(static_cast<unsigned char>(text[i])), text.size() - i);
    if (unicode::is_white_space(decode(text, i, n))) {
      // A space is only noted here and written before the next visible character, which drops
      // leading and trailing runs: "  a \n b " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string raw_summary(std::string_view op, const json::Value& args) {
  if (op == "exec") {
    std::string s = json::string_or(args, "command");
    const json::Value* bg = args.find("run_in_background");
    if (bg && bg->is_bool() && bg->as_bool()) s += "（后台）";
    return s;
  }
  if (op == "read" || op == "edit" || op == "write") return json::string_or(args, "file_path");
  if (op == "glob" || op == "grep") {
    std::string pattern = json::string_or(args, "pattern");
    std::string path = json::string_or(args, "path");
    return path.empty() ? pattern : pattern + " · " + path;
  }
  if (op == "archive" || op == "skill_index") return json::string_or(args, "source_root");
  if (op == "kill_shell" || op == "bash_output") return json::string_or(args, "background_id");
  if (op == "fetch_attachment") return json::string_or(args, "file_name");
  // An op not listed above gets an empty summary.
  return {};
}

}  // namespace


std::string summarize(std::string_view op, const json::Value& args) {
  std::string folded = fold_white_space(unicode::utf8_lossy(raw_summary(op, args)));
  std::string_view head = unicode::utf8_prefix(folded, kSummaryChars);
  // Equal sizes mean nothing was cut; otherwise the ellipsis comes on top of the 160 characters.
  if (head.size() == folded.size()) return folded;
  return std::string(head) + "…";
}

}  // namespace session
