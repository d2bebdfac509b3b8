// The deny rules over split command lines: the program word behind wrappers, the rules per
// program, and the nesting into shells, substitutions, eval, ssh, su, find and pipes.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "local_exec/deny/deny.h"

namespace deny {

namespace {

using Words = std::vector<std::string>;

bool one_of(std::string_view w, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

std::string_view base_name(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool is_option(std::string_view w) { return !w.empty() && w.front() == '-'; }

struct Wrapper {
  std::string_view name;
  std::initializer_list<std::string_view> value_options;
  std::size_t positional;
};

const Wrapper* wrapper(std::string_view base) {
  static const std::array<Wrapper, 12> kTable = {{
      {"env", {"-u", "-C", "-S", "-P"}, 0},
      {"sudo", {"-u", "-g", "-U", "-C", "-D", "-h", "-p", "-r", "-t", "-T"}, 0},
      {"doas", {"-u", "-C"}, 0},
      {"exec", {"-a"}, 0},
      {"command", {"-a"}, 0},
      {"time", {"-o", "-f"}, 0},
      {"nice", {"-n"}, 0},
      {"xargs", {"-I", "-i", "-n", "-P", "-L", "-l", "-d", "-E", "-e", "-s", "-a", "-J", "-R", "-S"}, 0},
      {"stdbuf", {"-i", "-o", "-e"}, 0},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}, 1},
      {"gtimeout", {"-s", "-k", "--signal", "--kill-after"}, 1},
      {"caffeinate", {"-t", "-w"}, 0},
  }};
  for (const auto& w : kTable) {
    if (w.name == base) return &w;
  }
  return nullptr;
}

bool is_shell(std::string_view base) { return one_of(base, {"bash", "dash", "fish", "zsh", "ksh", "sh"}); }

// The first argument that is not an option; an empty argument ends the search with none.
std::optional<std::string_view> first_operand(const Words& args) {
  for (const auto& a : args) {
    if (a.empty()) return std::nullopt;
    if (a.front() != '-') return a;
  }
  return std::nullopt;
}

std::string joined(const Words& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool rm_denied(const Words& args) {
  bool recursive = false;
  bool root_target = false;
  bool after_dashes = false;
  for (const auto& a : args) {
    bool option = !after_dashes && a.size() >= 2 && a.front() == '-';
    if (option) {
      if (a == "--") {
        after_dashes = true;
      } else if (a == "--recursive") {
        recursive = true;
      } else if (a[1] != '-' && a.find_first_of("rR") != std::string::npos) {
        recursive = true;
      }
      continue;
    }
    std::string_view t = a;
    while (!t.empty() && t.back() == '*') t.remove_suffix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    if (t.empty() || t == "~" || t == "$HOME" || t == "${HOME}") root_target = true;
  }
  return recursive && root_target;
}

bool shell_denied(const Seg& seg, const Words& args, std::size_t depth) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    const auto& a = args[k];
    bool command_flag = a == "-c" || (a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find('c') != std::string::npos);
    if (!command_flag) continue;
    if (k + 1 < args.size() && denied_at(args[k + 1], depth + 1)) return true;
    break;
  }
  for (const auto& a : args) {
    if (!is_option(a)) return false;  // a script file or the command-flag script
  }
  for (const auto& input : seg.inputs) {
    if (denied_at(input, depth + 1)) return true;
  }
  return false;
}

bool ssh_denied(const Words& args, std::size_t depth) {
  std::size_t k = 0;
  while (k < args.size() && is_option(args[k])) {
    bool takes_value = one_of(args[k], {"-p", "-i", "-l", "-o", "-F", "-J", "-L", "-R", "-D", "-b", "-c",
                                        "-e", "-m", "-O", "-S", "-W", "-w", "-E", "-B", "-Q", "-I"});
    k += takes_value ? 2 : 1;
  }
  // args[k] is the destination.
  if (k + 1 >= args.size()) return false;
  return denied_at(joined(args, k + 1), depth + 1);
}

bool find_denied(const Words& args, std::size_t depth) {
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (!one_of(args[k], {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    Seg sub;
    std::size_t j = k + 1;
    for (; j < args.size() && args[j] != ";" && args[j] != "+"; ++j) sub.words.push_back(args[j]);
    if (seg_denied(sub, depth + 1)) return true;
    k = j;
  }
  return false;
}

// A piped shell without a command flag runs what the commands before it print.
bool pipe_into_shell_denied(const std::vector<Seg>& segs, std::size_t at, std::size_t depth) {
  const Seg& seg = segs[at];
  if (!seg.piped) return false;
  auto p = program_index(seg.words);
  if (!p || !is_shell(base_name(seg.words[*p]))) return false;
  for (std::size_t i = *p + 1; i < seg.words.size(); ++i) {
    const auto& w = seg.words[i];
    if (!is_option(w) || w == "-c") return false;
  }
  for (std::size_t k = at; k-- > 0;) {
    const Seg& prev = segs[k];
    for (std::size_t i = 1; prev.words.size() >= 2 && i < prev.words.size(); ++i) {
      std::string w;
      const std::string& word = prev.words[i];
      for (std::size_t j = 0; j < word.size(); ++j) {
        bool escape = word[j] == '\\' && j + 1 < word.size() && word[j + 1] == 'n';
        w += escape ? '\n' : word[j];
        j += escape ? 1 : 0;
      }
      if (denied_at(w, depth + 1)) return true;
    }
    if (!prev.piped) break;
  }
  return false;
}


}  // namespace

bool is_assignment(std::string_view w) {
  if (w.empty() || w.front() == '-') return false;
  auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::size_t> program_index(const std::vector<std::string>& words) {
  std::size_t i = 0, n = words.size();
  while (i < n) {
    const std::string& w = words[i];
    if (is_assignment(w) || one_of(w, {"!", "{", "}", "if", "do", "--", "then", "else", "elif", "while", "until",
                                       "nohup", "builtin"})) {
      ++i;
      continue;
    }
    std::size_t lead = w.find_first_not_of("&0123456789");
    if (!w.empty() && lead != std::string::npos && (w[lead] == '<' || w[lead] == '>')) {
      std::string_view op = std::string_view(w).substr(lead);
      i += one_of(op, {">", "<", ">>", ">|", "<>"}) ? 2 : 1;
      continue;
    }
    if (const Wrapper* wr = wrapper(base_name(w))) {
      ++i;
      while (i < n && words[i].size() >= 2 && words[i].front() == '-') {
        bool takes_value = std::find(wr->value_options.begin(), wr->value_options.end(), words[i]) !=
                           wr->value_options.end();
        i += takes_value ? 2 : 1;
      }
      i += std::min(wr->positional, i < n ? n - i : 0);
      continue;
    }
    return i;
  }
  return std::nullopt;
}

bool seg_denied(const Seg& seg, std::size_t depth) {
  auto p = program_index(seg.words);
  if (!p) return false;
  std::string_view base = base_name(seg.words[*p]);
  Words args(seg.words.begin() + static_cast<std::ptrdiff_t>(*p) + 1, seg.words.end());
  auto operand = [&] { return first_operand(args).value_or(std::string_view("\x01")); };
  if (base == "rm") return rm_denied(args);
  if (base == "dd") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      if (!a.starts_with("of=/dev/")) return false;
      std::string_view dev = std::string_view(a).substr(8);
      return dev.starts_with("disk") || dev.starts_with("rdisk") || dev.starts_with("sd") || dev.starts_with("nvme");
    });
  }
  if (one_of(base, {"halt", "reboot", "shutdown", "poweroff", "mkfs"}) || base.starts_with("mkfs.")) return true;
  if (base == "init" || base == "telinit") return one_of(operand(), {"0", "6"});
  if (base == "diskutil") {
    auto verb = operand();
    return verb.starts_with("erase") ||
           one_of(verb, {"zeroDisk", "reformat", "randomDisk", "secureErase", "partitionDisk"});
  }
  if (base == "systemctl") return one_of(operand(), {"halt", "kexec", "reboot", "poweroff"});
  if (base == "launchctl") return operand() == "reboot";
  if (is_shell(base)) return shell_denied(seg, args, depth);
  if (base == "ssh") return ssh_denied(args, depth);
  if (base == "eval") return denied_at(joined(args, 0), depth + 1);
  if (base == "su") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k] == "-c" || args[k] == "--command") return k + 1 < args.size() && denied_at(args[k + 1], depth + 1);
    }
    return false;
  }
  if (base == "find") return find_denied(args, depth);
  return false;
}

bool denied_at(std::string_view text, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  if (FORK_BOMB.search(text)) return true;
  SplitLine line = split(text);
  for (const auto& sub : line.substitutions) {
    if (denied_at(sub, depth + 1)) return true;
  }
  for (std::size_t i = 0; i < line.segs.size(); ++i) {
    if (seg_denied(line.segs[i], depth)) return true;
    if (pipe_into_shell_denied(line.segs, i, depth)) return true;
  }
  return false;
}

bool denied(std::string_view command) { return denied_at(command, 0); }

}  // namespace deny
