// One extra directory of a project. A project's list is stored as one JSON array under
// "local_exec.extra_dirs.{}" and the same objects travel in the exec channel's hello.
#pragma once

#include <string>

namespace local_exec {

struct ExtraDir {
  std::string path;
  std::string name;
  std::string note;       // empty when the user left none
  std::string source_id;  // empty while the server keeps no source for it
};

}  // namespace local_exec
