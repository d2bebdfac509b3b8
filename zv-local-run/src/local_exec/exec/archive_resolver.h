// How an "archive" request's source root becomes a local directory: the resolver that the
// inventory installs into the local exec service, which hands it to every session's executor.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace local_exec {

// The folder of an inventory source as the inventory found it. A project item is what lies in
// its project: `within` names the project's copy, and what is read for a session must lie there.
struct ArchiveSource {
  ArchiveSource(std::filesystem::path d, std::optional<std::filesystem::path> w = std::nullopt)
      : dir(std::move(d)), within(std::move(w)) {}
  std::filesystem::path dir;
  std::optional<std::filesystem::path> within;
};

// Source root named by an "archive" request and the session's project folder in; the local
// directory of that inventory source out.
using ArchiveResolver = std::function<std::optional<ArchiveSource>(
    const std::string& source_root, const std::optional<std::filesystem::path>& project)>;

}  // namespace local_exec
