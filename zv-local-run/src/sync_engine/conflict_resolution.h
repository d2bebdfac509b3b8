// The local work of conflict diff and resolution: both versions read side by side, and the
// user's choice applied to the file, its copy and the stored sync base.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "devices/dev_error.h"
#include "json/value.h"
#include "store/store.h"

namespace conflicts {

struct ConflictRecord {
  std::string sync_folder_id;
  std::string path;
  std::string copy_path;
  std::string copy_side;  // only "local" marks a copy of the local version
  std::filesystem::path root;
  json::Value record;  // the server's conflict object
};

class ConflictError {
 public:
  struct NotFound {};
  struct FolderNotAuthorized {};
  struct OtherDevice {
    std::string device_id;
    std::optional<std::string> device_name;
  };
  struct LocalIo {
    std::string reason;
  };
  using Variant = std::variant<devices::DevError, NotFound, FolderNotAuthorized, OtherDevice, LocalIo>;

  ConflictError(Variant v) : v_(std::move(v)) {}
  static ConflictError local_io(std::string reason) { return ConflictError(LocalIo{std::move(reason)}); }

  std::string code() const;
  std::string message() const;
  std::optional<json::Value> details() const;
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// {"exists", "is_binary", "size", "truncated", "text"} of at most the first 204,800 bytes.
json::Value read_side(const std::filesystem::path& root, std::string_view path);

// {"conflict_id", "path", "copy_path", "is_binary", "local", "cloud", "cloud_unavailable"}.
json::Value diff(const ConflictRecord& record);

// "none", "copy_removed", "copy_applied", "cloud_on_next_sync" or "cloud_requested".
std::expected<std::string, ConflictError> apply_choice(store::SharedStore& store, const ConflictRecord& record,
                                                       std::string_view choice, bool live_resync);

}  // namespace conflicts
