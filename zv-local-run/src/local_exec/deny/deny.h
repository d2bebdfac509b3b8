// The command deny rules: what a command line is refused for before it runs (irreversible
// damage to this computer, also behind wrappers, nested shells and pipes), and the refusal of
// commands that start a coding-agent program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace deny {

struct Pattern {
  std::string_view regex;
  std::string_view compile_failure;

  // Compiled once per process on first use.
  bool search(std::string_view text) const;
};

// The shell fork bomb with any white space between its tokens after the opening brackets.
// RE2's \s is ASCII only, so the class lists Unicode White_Space itself (no-break space, the
// ideographic space, ...).
#define DENY_WS "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
inline constexpr Pattern FORK_BOMB{":\\(\\)" DENY_WS "*\\{" DENY_WS "*:" DENY_WS "*\\|" DENY_WS "*:" DENY_WS
                                   "*&" DENY_WS "*\\}" DENY_WS "*;" DENY_WS "*:",
                                   "fork bomb rule"};
#undef DENY_WS

// One simple command of a command line.
struct Seg {
  std::vector<std::string> words;   // quotes and escapes resolved
  std::vector<std::string> inputs;  // here-strings and here-document bodies, in order
  bool piped = false;               // stdin is the previous command's output through one "|"
};

struct SplitLine {
  std::vector<Seg> segs;
  std::vector<std::string> substitutions;  // inner texts of $( ) and back quotes
};

// Texts nested deeper than this are not examined.
inline constexpr std::size_t kMaxDepth = 6;

SplitLine split(std::string_view text);
// The delimiter of a here-document whose "<<" (and "-") ends just before `i`: blanks skipped,
// a quoted word without its quotes, or a bare word without backslashes; `i` moves past it.
std::string heredoc_delimiter(std::string_view s, std::size_t& i);
// NAME=value with NAME of ASCII letters, digits and "_" (not an option word).
bool is_assignment(std::string_view word);
std::optional<std::size_t> program_index(const std::vector<std::string>& words);
bool seg_denied(const Seg& seg, std::size_t depth);
bool denied_at(std::string_view text, std::size_t depth);
// True when the command line is refused.
bool denied(std::string_view command);

}  // namespace deny

namespace exec {

inline bool denied_command(std::string_view command) { return deny::denied(command); }

// True when some simple command of the line starts a coding-agent program, directly or
// through a package runner.
bool agent_cli_command(std::string_view command);

inline constexpr std::string_view kDeniedMessage = "命令被本机规则拒绝（可能造成不可恢复的破坏）";
inline constexpr std::string_view kAgentCliMessage =
    "本机执行会话不能在用户电脑上启动 claude、codex 等 Agent。需要另开会话处理时，请用平台的 zv_sessions 工具（spawn）派出子会话";

}  // namespace exec
