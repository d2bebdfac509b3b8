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

// The prefix the coding agents are installed into: $TANDREL_PEERS, else the build's "peers".
std::string peers_dir();

}  // namespace testing_support
