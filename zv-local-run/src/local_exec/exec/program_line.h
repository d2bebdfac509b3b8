// A program started without a shell, as the checks of a command see it.
#pragma once

#include <string>
#include <vector>

namespace exec {

struct ProgramLine {
  std::string text;                // as a shell would read it back: environment entries, program, arguments
  std::string shown;               // the same as recorded and shown: values as configured, secret-like ones hidden
  std::vector<std::string> words;  // the program, its arguments and its environment values, each literal
};

}  // namespace exec
