// A skill folder with its SKILL.md, as the inventory tests lay them out.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fake_server.h"
#include "json/parse.h"
#include "temp_dir.h"

namespace testing_support {

// `dir`/`name`/SKILL.md with the name and a description.
inline void write_skill(const std::filesystem::path& dir, const std::string& name) {
  write_file(dir / name / "SKILL.md", "---\nname: " + name + "\ndescription: does " + name + "\n---\n");
}

// Every item of every report the server was posted so far, in order.
inline std::vector<json::Value> reported_items(const FakeServer& server) {
  std::vector<json::Value> out;
  for (const auto& r : server.requests()) {
    if (r.method != "POST" || r.path() != "/machine/v1/inventory") continue;
    auto body = json::parse(r.body);
    const json::Value* items = body ? body->find("items") : nullptr;
    if (!items || !items->is_array()) continue;
    for (const auto& item : items->as_array()) out.push_back(item);
  }
  return out;
}

}  // namespace testing_support
