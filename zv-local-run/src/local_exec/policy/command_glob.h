// Which sensitive location a command line reaches through its arguments: globs, paths relative
// to the working folder or the home folder, "~user", and tools that walk a whole tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace command_glob {

// `text` is already normalised (quotes removed, lower case, slashes folded); `home` and `cwd`
// are lower-case texts of canonical folders. The table names of every row reached, in table
// order.
std::vector<std::string_view> scan(std::string_view text, std::string_view home,
                                   const std::optional<std::string>& cwd, bool home_relative);

// Some "cd" or "pushd" where a command begins in the normalised text changes to the home folder
// (lower-case text of the canonical one): "cd" with no operand ("cd", "cd --", "cd -P"), or an
// operand that names the home folder in any of its forms ("~/", "${home}/", "~user", "~/x/..",
// the absolute path).
bool goes_home(std::string_view text, std::string_view home);

// `base` with each "/"-separated part of `text` applied: "" and "." add nothing, ".." drops one.
std::vector<std::string> split_norm(std::vector<std::string> base, std::string_view text);

// Shell-style match of one component: "*", "?", "[...]" classes, and "{...}" / "(...)" groups
// that match any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// Some argument is a short-option cluster ("-xvf", not "--x") holding one of `letters`.
bool has_short_flag(const std::vector<std::string_view>& args, std::string_view letters);

// Some argument "-d" is directly followed by "recurse".
bool has_pair(const std::vector<std::string_view>& args);

}  // namespace command_glob
