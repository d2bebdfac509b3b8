// Where the programs the tests start live: found beside the running test program at run time,
// so that no absolute path of the build folder is compiled in and a clone elsewhere shares the
// compiler cache.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// `relative` resolved against the folder that holds the running test program.
std::string beside_test_binary(std::string_view relative);

// A folder this process may write that lies outside every one of `writable` (the places a
// sandbox leaves writable): beside the test program unless the build lies in one of them, else
// HOME, /var/cache or /srv. Fails the running test when there is none.
std::filesystem::path folder_outside(const std::vector<std::filesystem::path>& writable);

// `program` (a path) as a command in a sandbox reaches it: the path itself when it lies outside
// every one of `writable` (the sandbox gives a command places of its own there, which hide
// ours), else a copy of it made in `folder`, which must lie outside them.
std::string reachable_program(const std::string& program, const std::vector<std::filesystem::path>& writable,
                              const std::filesystem::path& folder);

// The prefix the coding agents are installed into: $TANDREL_PEERS, else the build's "peers".
std::string peers_dir();

}  // namespace testing_support
