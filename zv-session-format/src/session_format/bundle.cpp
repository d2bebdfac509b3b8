// Writer and reader of the bundle record, and its path, reference and size rules.

#include "session_format/bundle.h"

#include <fmt/format.h>

#include "json/write.h"
#include "session_format/error.h"

namespace zv_session_format::bundle {

std::string_view to_word(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return "claude_code";
    case HarnessKind::Codex: return "codex";
    case HarnessKind::Pi: return "pi";
    case HarnessKind::Opencode: return "opencode";
    case HarnessKind::Hermes: return "hermes";
    case HarnessKind::DeepseekDsh: return "deepseek_dsh";
  }
  return "claude_code";
}

std::string_view display_name(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return "ClaudeCode";
    case HarnessKind::Codex: return "Codex";
    case HarnessKind::Pi: return "Pi";
    case HarnessKind::Opencode: return "Opencode";
    case HarnessKind::Hermes: return "Hermes";
    case HarnessKind::DeepseekDsh: return "DeepseekDsh";
  }
  return "ClaudeCode";
}

std::string SessionBundle::to_json() const {
  json::Object o;
  o.push_back("harness", json::Value(to_word(harness)));
  if (harness_version) o.push_back("harness_version", *harness_version);
  if (resume_ref) o.push_back("resume_ref", *resume_ref);
  if (files) {
    json::Array a;
    a.reserve(files->size());
    for (const SessionFile& f : *files) {
      json::Object fo;
      fo.push_back("path", f.path);
      fo.push_back("content_b64", f.content_b64);
      a.push_back(std::move(fo));
    }
    o.push_back("files", std::move(a));
  }
  if (bundle_ref) o.push_back("bundle_ref", *bundle_ref);
  return json::to_string(json::Value(std::move(o)));
}

std::expected<SessionBundle, std::string> SessionBundle::from_json(std::string_view text) {
  return json::read_text<SessionBundle>(text);
}

std::expected<std::string, Error> validate_bundle_path(HarnessKind harness, std::string_view path) {
  if (harness != HarnessKind::ClaudeCode) return std::unexpected(Error::unsupported(harness));
  auto refuse = [&](const char* reason) { return std::unexpected(Error::invalid_path(std::string(path), reason)); };
  if (path.empty()) return refuse("empty path");
  if (path.find('\0') != std::string_view::npos) return refuse("contains NUL");
  if (path.find('\\') != std::string_view::npos) return refuse("contains a backslash");
  if (path.front() == '/') return refuse("absolute path");
  if (path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':') {
    return refuse("drive-letter path");
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return refuse("empty segment");
    if (seg == "." || seg == "..") return refuse("contains a . or .. segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!path.starts_with(kTranscriptDir) || path.size() == kTranscriptDir.size()) {
    return refuse("not under the transcript directory");
  }
  return std::string(path.substr(kTranscriptDir.size()));
}

std::expected<void, Error> check_resume_ref(std::string_view ref) {
  // A reference ends up on the agent's command line: one beginning with "-" would read as an option.
  bool ok = !ref.empty() && ref.size() <= 255 && ref.front() != '.' && ref.front() != '-';
  for (char c : ref) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return std::unexpected(Error::invalid_resume_ref(std::string(ref)));
  return {};
}

std::expected<std::uint64_t, Error> check_inline_limit(const std::vector<SessionFile>& files) {
  std::uint64_t total = 0;
  for (const SessionFile& f : files) {
    const std::string& b = f.content_b64;
    if (b.size() % 4 != 0) {
      return std::unexpected(Error::invalid_base64(fmt::format("length {} is not a multiple of 4", b.size())));
    }
    std::uint64_t pad = 0;
    for (std::size_t i = b.size() >= 2 ? b.size() - 2 : 0; i < b.size(); ++i) pad += b[i] == '=';
    total += b.size() / 4 * 3 - pad;
  }
  if (total > kInlineLimit) return std::unexpected(Error::too_large(total, kInlineLimit));
  return total;
}

}  // namespace zv_session_format::bundle
