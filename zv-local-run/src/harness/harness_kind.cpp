// Wire names of harness kinds and probe statuses.

#include "harness/harness_kind.h"

namespace harness {

std::string_view name(HarnessKind kind) {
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

std::optional<HarnessKind> parse_kind(std::string_view text) {
  for (HarnessKind k : kAllKinds) {
    if (name(k) == text) return k;
  }
  return std::nullopt;
}

std::string_view name(DetectStatus status) {
  switch (status) {
    case DetectStatus::Ok: return "ok";
    case DetectStatus::Old: return "old";
    case DetectStatus::None: return "none";
    case DetectStatus::Unsupported: return "unsupported";
  }
  return "none";
}

}  // namespace harness
