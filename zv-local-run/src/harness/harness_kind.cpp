// Wire names of harness kinds and probe statuses.

#include "harness/harness_kind.h"

namespace harness {

// Maps each kind to its fixed facts (wire name, program, minimum version, install page) and each
// probe status to its word. The functions keep no state.
std::string_view name(HarnessKind kind) { return zv_session_format::bundle::to_word(kind); }

std::optional<HarnessKind> parse_kind(std::string_view text) {
  // Compares against name() itself, so a word parses exactly when name() yields it for a listed
  // kind; a kind missing from kAllKinds would never parse.
  for (HarnessKind k : kAllKinds) {
    if (name(k) == text) return k;
  }
  return std::nullopt;
}

std::string_view program(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return "claude";
    case HarnessKind::Codex: return "codex";
    case HarnessKind::Pi: return "pi";
    case HarnessKind::Opencode: return "opencode";
    case HarnessKind::Hermes: return "hermes";
    case HarnessKind::DeepseekDsh: return "dsh";
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "claude";
}

bool hostable(HarnessKind kind) { return kind == HarnessKind::ClaudeCode; }

std::optional<std::string_view> min_version(HarnessKind kind) {
  // Plain text of three numbers, the form parse_version reads.
  if (kind == HarnessKind::ClaudeCode) return "2.1.310";
  return std::nullopt;
}

std::string_view install_url(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return "https://docs.anthropic.com/en/docs/claude-code/setup";
    case HarnessKind::Codex: return "https://github.com/openai/codex";
    case HarnessKind::Pi: return "https://github.com/badlogic/pi-mono";
    case HarnessKind::Opencode: return "https://opencode.ai";
    case HarnessKind::Hermes: return "https://github.com/NousResearch/hermes-agent";
    case HarnessKind::DeepseekDsh: return "https://www.deepseek.com";
  }
  return "";
}

std::string_view name(DetectStatus status) {
  switch (status) {
    case DetectStatus::Ok: return "ok";
    case DetectStatus::Old: return "old";
    case DetectStatus::None: return "none";
    case DetectStatus::Unsupported: return "unsupported";
  }
  // Such an out-of-range status reads as nothing found.
  return "none";
}

}  // namespace harness
