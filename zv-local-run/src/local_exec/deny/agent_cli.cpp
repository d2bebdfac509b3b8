// The refusal of commands that start a coding-agent program, directly or through a package
// runner, read from the command's shell-code view.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "local_exec/deny/deny.h"
#include "local_exec/exec/shell.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace exec {

namespace {

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

std::vector<std::string_view> words_of(std::string_view piece) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in = false;
  while (i < piece.size()) {
    std::size_t k = i;
    char32_t c = unicode::next_char(piece, k);
    if (unicode::is_white_space(c)) {
      if (in) out.push_back(piece.substr(start, i - start));
      in = false;
    } else if (!in) {
      start = i;
      in = true;
    }
    i = k;
  }
  if (in) out.push_back(piece.substr(start));
  return out;
}


bool agent_package(std::string_view word) {
  auto at = word.rfind('@');
  std::string_view name = at != std::string_view::npos && at > 0 ? word.substr(0, at) : word;
  return one_of(name, {"codex", "aider", "goose", "crush", "claude", "gemini", "hermes", "opencode", "amp", "qwen",
                       "cursor-agent", "opencode-ai", "@openai/codex", "@sourcegraph/amp", "@google/gemini-cli",
                       "@qwen-code/qwen-code", "@anthropic-ai/claude-code"});
}

bool piece_starts_agent(const std::vector<std::string_view>& w) {
  std::size_t i = 0;
  bool option_context = false;  // the previous word was env, sudo, nice, caffeinate or an option
  while (i < w.size()) {
    std::string_view word = w[i];
    if (deny::is_assignment(word)) {
      option_context = false;
      ++i;
    } else if (one_of(word, {"env", "sudo", "exec", "time", "nice", "nohup", "command", "caffeinate", "--"})) {
      option_context = one_of(word, {"env", "sudo", "nice", "caffeinate"});
      ++i;
    } else if (i > 0 && option_context && word.front() == '-') {
      i += one_of(word, {"-u", "-g", "-U", "-C", "-D", "-n"}) ? 2 : 1;
    } else {
      break;
    }
  }
  if (i >= w.size()) return false;
  std::string_view prog = w[i];
  auto sep = prog.find_last_of("/\\");
  std::string name = unicode::ascii_lower(sep == std::string_view::npos ? prog : prog.substr(sep + 1));
  std::size_t rest = w.size() - i - 1;
  if (one_of(name, {"amp", "qwen", "codex", "aider", "goose", "crush", "claude", "gemini", "hermes", "opencode",
                    "cursor-agent"})) {
    return !(rest == 1 && one_of(w[i + 1], {"-v", "-h", "--help", "--version"}));
  }
  std::size_t from;
  if (one_of(name, {"npx", "bunx", "pnpx"})) {
    from = i + 1;
  } else if (one_of(name, {"bun", "npm", "pnpm", "yarn"})) {
    if (rest == 0 || !one_of(w[i + 1], {"x", "exec", "dlx"})) return false;
    from = i + 2;
  } else {
    return false;
  }
  for (std::size_t k = from; k < w.size(); ++k) {
    if (w[k].front() != '-') return agent_package(w[k]);
  }
  return false;
}

}  // namespace

bool agent_cli_command(std::string_view command) {
  std::string view = shell_code_view(command);
  std::string_view rest = view;
  while (true) {
    auto cut = rest.find_first_of("\n&();|`");
    if (piece_starts_agent(words_of(rest.substr(0, cut)))) return true;
    if (cut == std::string_view::npos) return false;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace exec
