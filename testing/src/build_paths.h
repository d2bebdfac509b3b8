// Where the programs the tests start live: found beside the running test program at run time,
// so that no absolute path of the build folder is compiled in and a clone elsewhere shares the
// compiler cache.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// `relative` resolved against the folder that holds the running test program.
std::string beside_test_binary(std::string_view relative);

// The prefix the coding agents are installed into: $TANDREL_PEERS, else the build's "peers".
std::string peers_dir();

}  // namespace testing_support
