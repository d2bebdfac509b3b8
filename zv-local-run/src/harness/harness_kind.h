// The six coding-agent kinds the helper knows, with their wire names, and the probe status words.
// Every list of kinds (detection, views) follows the declared order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "session_format/bundle.h"

namespace harness {

// One list of kinds for the whole program: the session bundle names the same agents.
using HarnessKind = zv_session_format::bundle::HarnessKind;

inline constexpr std::array<HarnessKind, 6> kAllKinds = {
    HarnessKind::ClaudeCode, HarnessKind::Codex,  HarnessKind::Pi,
    HarnessKind::Opencode,   HarnessKind::Hermes, HarnessKind::DeepseekDsh};

// The wire name: what is stored, sent and shown for a kind.
std::string_view name(HarnessKind kind);
// Exact, case-sensitive match of a wire name; anything else is none.
std::optional<HarnessKind> parse_kind(std::string_view text);

// The program searched for the kind ("claude", "codex", "pi", "opencode", "hermes", "dsh").
std::string_view program(HarnessKind kind);
// Only Claude Code can run sessions here.
bool hostable(HarnessKind kind);
// "2.1.310" for Claude Code; the other kinds have no minimum.
std::optional<std::string_view> min_version(HarnessKind kind);
// Where the desktop sends the user to install the kind.
std::string_view install_url(HarnessKind kind);

enum class DetectStatus : std::uint8_t { Ok, Old, None, Unsupported };

std::string_view name(DetectStatus status);

}  // namespace harness
