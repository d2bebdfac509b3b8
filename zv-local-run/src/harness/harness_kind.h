// The six coding-agent kinds the helper knows, with their wire names, and the probe status words.
// Every list of kinds (detection, views) follows the declared order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace harness {

enum class HarnessKind : std::uint8_t { ClaudeCode, Codex, Pi, Opencode, Hermes, DeepseekDsh };

inline constexpr std::array<HarnessKind, 6> kAllKinds = {
    HarnessKind::ClaudeCode, HarnessKind::Codex,  HarnessKind::Pi,
    HarnessKind::Opencode,   HarnessKind::Hermes, HarnessKind::DeepseekDsh};

// The wire name: what is stored, sent and shown for a kind.
std::string_view name(HarnessKind kind);
// Exact, case-sensitive match of a wire name; anything else is none.
std::optional<HarnessKind> parse_kind(std::string_view text);

enum class DetectStatus : std::uint8_t { Ok, Old, None, Unsupported };

std::string_view name(DetectStatus status);

}  // namespace harness
