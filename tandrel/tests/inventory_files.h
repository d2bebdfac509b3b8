// A skill folder with its SKILL.md, as the inventory tests lay them out.
#pragma once

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace testing_support {

// `dir`/`name`/SKILL.md with the name and a description.
inline void write_skill(const std::filesystem::path& dir, const std::string& name) {
  write_file(dir / name / "SKILL.md", "---\nname: " + name + "\ndescription: does " + name + "\n---\n");
}

}  // namespace testing_support
