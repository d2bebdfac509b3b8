// The local exec service as the inventory uses it: the exec switch, the archive resolver of its
// sessions, the projects' working folders and grants, the projects' extra folders, discovery.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_exec/exec/archive_resolver.h"
#include "local_exec/folders/extra_dir.h"
#include "local_exec/folders/grant.h"
#include "local_exec/local_exec_error.h"

namespace inventory {

class InventoryExec {
 public:
  virtual ~InventoryExec() = default;

  // Unknown until the machine policy was first read.
  virtual std::optional<bool> exec_enabled() const = 0;
  virtual void set_exec_enabled(bool on) = 0;
  // None removes it.
  virtual void set_archive_resolver(std::optional<local_exec::ArchiveResolver> resolver) = 0;

  // The project's stored working folder while it is a directory.
  virtual std::optional<std::filesystem::path> project_workdir(std::string_view project_id) = 0;
  virtual std::vector<std::string> granted_sessions() = 0;
  virtual std::optional<local_exec::Grant> grant(const std::string& session_id) = 0;

  // The new extra folder and its path hash, after the checks and the store.
  virtual std::expected<std::pair<local_exec::ExtraDir, std::string>, local_exec::LocalExecError>
  add_project_extra_dir(const std::string& project_id, const std::filesystem::path& path, const std::string& note,
                        const std::filesystem::path& project_root) = 0;
  virtual std::expected<void, local_exec::LocalExecError> set_extra_source_id(const std::string& project_id,
                                                                             const std::string& path,
                                                                             const std::string& source_id) = 0;
  // The first folder whose source id (when set) or path is the text.
  virtual std::expected<std::optional<local_exec::ExtraDir>, local_exec::LocalExecError> remove_project_extra_dir(
      const std::string& project_id, const std::string& text) = 0;
  virtual void restore_project_extra_dir(const std::string& project_id, const local_exec::ExtraDir& dir) = 0;
  virtual std::vector<local_exec::ExtraDir> project_extra_dirs(const std::string& project_id) = 0;

  // Ends the session-change discovery and the sessions it started ("signed_out").
  virtual void stop_discovery() = 0;
};

}  // namespace inventory
