// The login shell every command runs in, the wrapper scripts that run a command in it and
// report the directory it ended in, and the shell-code view the command analysis reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// The wrapper handed to "-lc": cd "$1", eval "$2", the ending directory into "$3".
extern const std::string_view kWrapper;

// "SHELL" when, trimmed, it is an absolute path to an executable regular file; else
// "/bin/bash" when it is one; else "/bin/sh". Logs the choice.
std::string default_shell();
// The same choice from a given value of "SHELL" (nullopt: unset), without logging; the second
// member tells whether SHELL was taken.
std::pair<std::string, bool> choose_shell(const std::optional<std::string>& shell_var);

bool is_powershell(std::string_view path);

// A program and its arguments as one command line the shell reads back word for word: a word
// of plain characters as it is, any other in single quotes.
std::string quote_words(const std::string& program, const std::vector<std::string>& args);
// The same for words of which the first `assignments` are "NAME=value" entries of the
// environment: each read back as the assignment it is, its value quoted alone.
std::string quote_assigned(const std::vector<std::string>& words, std::size_t assignments);
std::vector<std::string> powershell_args();

}  // namespace shell

namespace exec {

// The command text as code: plain quoted words unquoted, other quoted text as " _q_ ",
// here-document bodies left out.
std::string shell_code_view(std::string_view command);

}  // namespace exec
