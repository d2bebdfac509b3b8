// Facts about another process, read from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace proc_probe {

// The current directory of the process, or nothing (no such process, no access, empty).
std::optional<std::string> cwd(std::uint32_t pid);

// The parent process id from /proc/<pid>/stat; nothing when unreadable or 0.
std::optional<std::uint32_t> parent(std::uint32_t pid);

}  // namespace proc_probe
