// Stand-in agent programs for tests: small shell scripts written executable into a folder, and a
// check that a process a script started is gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// Writes "#!/bin/sh\n" + body to dir/name with mode 0755 and returns the path.
std::filesystem::path write_program(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& body);

// Alive and not a zombie, by /proc.
bool process_running(pid_t pid);

// The pid a script wrote into a file, 0 when the file is missing or empty.
pid_t read_pid(const std::filesystem::path& file);

// An environment lookup that knows only these variables.
std::function<std::optional<std::string>(std::string_view)> env_of(std::map<std::string, std::string> vars);

// Sets the modification (and access) time of the path itself, links not followed, to `age` ago.
void set_age(const std::filesystem::path& path, std::chrono::hours age);

}  // namespace testing_support
