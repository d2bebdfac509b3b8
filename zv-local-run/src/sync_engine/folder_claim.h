// One full sync run per folder at a time in this process, whoever starts it (a sync call, a
// handoff): a second run's start would settle and sweep what the first has parked meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sync_engine {

class FolderClaim {
 public:
  // Nothing when another run holds the folder.
  static std::optional<FolderClaim> take(std::string sync_folder_id);
  static bool held(std::string_view sync_folder_id);

  FolderClaim(FolderClaim&& o) noexcept : id_(std::move(o.id_)) { o.id_.reset(); }
  FolderClaim& operator=(FolderClaim&& o) noexcept {
    if (this != &o) {
      release();
      id_ = std::move(o.id_);
      o.id_.reset();
    }
    return *this;
  }
  FolderClaim(const FolderClaim&) = delete;
  ~FolderClaim() { release(); }

 private:
  explicit FolderClaim(std::string id) : id_(std::move(id)) {}
  void release() noexcept;
  std::optional<std::string> id_;
};

}  // namespace sync_engine
