// Paths as lists of components: the policy compares paths component by component, never as
// raw text, so "/a/b/" and "/a//b" are the same folder and "/a/bc" does not lie inside "/a/b".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace policy {

// "/" for the root of an absolute path, then every part; empty parts and "." (except a
// leading one) add nothing, ".." stays.
std::vector<std::string> components(const std::filesystem::path& p);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `p` equals `prefix` or lies below it.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& prefix);

// The path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& p);

// The base followed by each non-empty "/"-separated part of the text.
std::filesystem::path join_rel(const std::filesystem::path& base, std::string_view rel);

}  // namespace policy
