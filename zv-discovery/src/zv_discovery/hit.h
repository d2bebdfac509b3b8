// What the scan hands a parser for one file it found, and what a parser gives back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "zv_discovery/file_digests.h"
#include "zv_discovery/inventory_item.h"
#include "zv_redact/redactor.h"

namespace zv_discovery {

// The source root of a local path in the hit's scope, or nothing outside its base folder.
using SourceRootFn = std::function<std::optional<std::string>(const std::filesystem::path&)>;

struct Hit {
  std::string family;
  std::string kind;
  std::string scope;
  std::filesystem::path path;
  std::string source_root;  // empty when the file has none
  SourceRootFn source_root_of;
  const zv_redact::Redactor* redactor = nullptr;
  std::optional<std::string> pointer;
  // A project's folder: what the hit reads must lie there, whatever links lead elsewhere.
  std::optional<std::filesystem::path> within;
  // The scan's digests of files read before: a tree unchanged since is not read again.
  digest::FileDigests* digests = nullptr;
};

struct Scanned {
  InventoryItem item;
  std::filesystem::path path;
  bool linked = false;  // the skill folder itself is a symbolic link
};

}  // namespace zv_discovery
