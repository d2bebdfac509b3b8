// How an "archive" request's source root becomes a local directory: the resolver that the
// inventory installs into the local exec service, which hands it to every session's executor.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace local_exec {

// Source root named by an "archive" request and the session's project folder in; the local
// directory of that inventory source out.
using ArchiveResolver = std::function<std::optional<std::filesystem::path>(
    const std::string& source_root, const std::optional<std::filesystem::path>& project)>;

}  // namespace local_exec
