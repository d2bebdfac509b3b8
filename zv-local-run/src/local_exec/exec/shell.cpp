// The login shell, its wrapper scripts and the process description of one command.

#include "local_exec/exec/shell.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "local_exec/exec/executor.h"
#include "logging/log.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace shell {

// Builds the process that runs one command in a shell, and turns argument lists into shell text.
// choose_shell picks a usable path, and Executor::command picks the wrapper by shell kind: this
// text takes the directory, command and report file as $1 to $3, while PowerShell gets them
// through the environment. Here a failed cd exits 1 before the command runs, and the command's
// status is saved before pwd overwrites it. A command that itself calls exit ends the shell inside
// eval, so nothing is written to $3.
const std::string_view kWrapper =
    "[ -n \"$ZSH_VERSION\" ] && setopt no_bg_nice; cd \"$1\" || exit 1; eval \"$2\"; __zv_ec=$?; "
    "pwd -P > \"$3\" 2>/dev/null; exit $__zv_ec";

namespace {

bool executable_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a shell counts, while a directory fails the regular-file test
  // despite its execute bits.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The value in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::pair<std::string, bool> choose_shell(const std::optional<std::string>& shell_var) {
  // Invalid UTF-8, a blank value or a bare name such as zsh falls through to the fixed paths;
  // /bin/sh is returned without a check.
  if (shell_var && unicode::is_utf8(*shell_var)) {
    std::string t(unicode::trim(*shell_var));
    if (!t.empty() && t.front() == '/' && executable_file(t)) return {t, true};
  }
  if (executable_file("/bin/bash")) return {"/bin/bash", false};
  return {"/bin/sh", false};
}

std::string default_shell() {
  const char* v = std::getenv("SHELL");
  std::optional<std::string> var = v ? std::optional<std::string>(v) : std::nullopt;
  auto [path, from_var] = choose_shell(var);
  if (from_var) {
    logging::info("local_exec", "shell: " + path + "（来自 SHELL）");
  } else {
    logging::warn("local_exec", "shell: " + path + "（SHELL=" + debug_quoted(var.value_or("")) + " 不可用，已回退）");
  }
  return path;
}

bool is_powershell(std::string_view path) {
  // Both separators count and case is ignored, so C:\Tools\PwSh.EXE matches; a path ending in a
  // separator leaves an empty name and does not.
  auto slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base.empty()) return false;
  std::string low = unicode::ascii_lower(base);
  return low == "pwsh" || low == "pwsh.exe" || low == "powershell" || low == "powershell.exe";
}

// The script copies the command, directory and report path out of the environment and removes
// those variables before running, so the command does not inherit them. A non-zero exit code from
// a native program wins; otherwise a thrown error gives 1 and success gives 0.
std::vector<std::string> powershell_args() {
  static constexpr std::string_view kLines[] = {
      "$ErrorActionPreference = 'Continue'",
      "$ProgressPreference = 'SilentlyContinue'",
      "try { $__u = New-Object System.Text.UTF8Encoding $false; [Console]::OutputEncoding = $__u; "
      "[Console]::InputEncoding = $__u; $OutputEncoding = $__u } catch {}",
      "$__cmd = $env:__ZV_CMD; $__cwd = $env:__ZV_CWD; $__out = $env:__ZV_CWD_FILE",
      "Remove-Item Env:__ZV_CMD, Env:__ZV_CWD, Env:__ZV_CWD_FILE -ErrorAction SilentlyContinue",
      "try { Set-Location -LiteralPath $__cwd -ErrorAction Stop } catch { "
      "[Console]::Error.WriteLine($_.Exception.Message); exit 1 }",
      "$global:LASTEXITCODE = $null",
      "$__ok = $true",
      "try {",
      "  Invoke-Expression $__cmd",
      "  if (-not $?) { $__ok = $false }",
      "} catch {",
      "  [Console]::Error.WriteLine(($_ | Out-String).TrimEnd())",
      "  $__ok = $false",
      "}",
      "$__ec = if ($null -ne $global:LASTEXITCODE -and $global:LASTEXITCODE -ne 0) { $global:LASTEXITCODE } "
      "elseif ($__ok) { 0 } else { 1 }",
      "try { [System.IO.File]::WriteAllText($__out, (Get-Location).ProviderPath) } catch {}",
      "exit $__ec",
  };
  std::string script;
  for (auto line : kLines) {
    script += line;
    script += '\n';
  }
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script};
}

namespace {

bool plain_word(std::string_view w) {
  // An empty word must come out as '' or the shell would drop it, so it is not plain.
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void append_word(std::string& out, std::string_view w) {
  if (!out.empty()) out.push_back(' ');
  if (plain_word(w)) {
    out.append(w);
    return;
  }
  out.push_back('\'');
  for (char c : w) {
    // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
    // and reopens: it's becomes 'it'\''s'.
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
}

}  // namespace

std::string quote_words(const std::string& program, const std::vector<std::string>& args) {
  std::string out;
  append_word(out, program);
  for (const auto& a : args) append_word(out, a);
  return out;
}

std::string quote_assigned(const std::vector<std::string>& words, std::size_t assignments) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::size_t eq = w.find('=');
    // Only a leading entry with a plain name before its first = is split. With one assignment, the
    // words "A=x y" and "run" give A='x y' run; quoted whole, the entry would be read as a program
    // name.
    if (i >= assignments || eq == std::string::npos || eq == 0 || !plain_word(w.substr(0, eq))) {
      append_word(out, w);
      continue;
    }
    append_word(out, w.substr(0, eq + 1));
    std::string value;  // quoted on its own, with no blank before it
    append_word(value, w.substr(eq + 1));
    out.append(value);
  }
  return out;
}

}  // namespace shell

namespace local_exec {

proc::Command Executor::command(const std::string& command, const std::filesystem::path& cwd,
                                const std::filesystem::path& cwd_file,
                                const std::optional<ReadOnlySandbox>& sandbox) const {
  proc::Command c;
  c.program = shell_;
  // A directory that is gone would fail the spawn itself, as if the shell were missing; the
  // wrapper's own cd then reports it instead.
  std::error_code ec;
  if (std::filesystem::is_directory(cwd, ec)) c.cwd = cwd;
  c.env_clear = true;
  c.env_set = env_;
  if (shell::is_powershell(shell_)) {
    for (auto& a : shell::powershell_args()) c.args.push_back(std::move(a));
    c.env_set.emplace_back("__ZV_CMD", command);
    c.env_set.emplace_back("__ZV_CWD", cwd.string());
    c.env_set.emplace_back("__ZV_CWD_FILE", cwd_file.string());
  } else {
    // With -c the first word after the script becomes $0, so "zv" fills that place and the
    // directory lands in $1.
    c.args.insert(c.args.end(), {"-lc", std::string(shell::kWrapper), "zv", cwd.string(), command, cwd_file.string()});
  }
  c.in = proc::Stdio::Null;
  c.out = proc::Stdio::Pipe;
  c.err = proc::Stdio::Pipe;
  c.new_group = true;
  // Inside the sandbox the cwd file is the one the helper holds, mounted on itself, and the
  // temporary folders are the session's.
  if (sandbox) {
    auto temp = session_temp(cwd);
    // Wrapped last, when the program, arguments, environment and streams are already set.
    sandbox->wrap(c, {cwd_file}, &temp);
  }
  return c;
}

}  // namespace local_exec
