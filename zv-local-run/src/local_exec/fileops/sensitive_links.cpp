// Finding the sensitive files that have more than one name, and judging a file by them.

#include "local_exec/fileops/sensitive_links.h"

#include <dirent.h>
#include <fcntl.h>

#include <deque>
#include <string>

#include "local_exec/fileops/op_args.h"
#include "local_exec/policy/path_parts.h"

namespace fs = std::filesystem;

namespace exec {
namespace {

struct Walk {
  std::map<std::pair<dev_t, ino_t>, local_exec::SensitiveHit>& out;
  std::string_view name;

  void keep(const struct ::stat& st, const fs::path& p) {
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) out.try_emplace({st.st_dev, st.st_ino}, local_exec::SensitiveHit{p, std::string(name)});
  }

  // Breadth first below `top`, links not followed, at most the budget of entries.
  void dir(const fs::path& top) {
    std::deque<fs::path> queue{top};
    std::size_t seen = 0;
    while (!queue.empty() && seen < SensitiveLinks::kWalkBudget) {
      const fs::path at = std::move(queue.front());
      queue.pop_front();
      DIR* d = ::opendir(at.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        if (++seen > SensitiveLinks::kWalkBudget) break;
        if (e->d_type == DT_LNK) continue;
        struct ::stat st{};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          queue.push_back(at / e->d_name);
        } else {
          keep(st, at / e->d_name);
        }
      }
      ::closedir(d);
    }
  }
};

}  // namespace

void SensitiveLinks::walk() {
  walked_ = true;
  for (const auto& e : guard_->entries()) {
    struct ::stat st{};
    if (::lstat(e.path.c_str(), &st) != 0) continue;
    Walk w{linked_, e.name};
    if (S_ISDIR(st.st_mode)) {
      w.dir(e.path);
    } else {
      w.keep(st, e.path);
    }
  }
}

std::optional<local_exec::SensitiveHit> SensitiveLinks::hit(const struct ::stat& st) {
  if (st.st_nlink <= 1 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!guard_ || guard_->mode() == local_exec::SensitiveMode::Allow) return std::nullopt;
  if (!walked_) walk();
  auto it = linked_.find({st.st_dev, st.st_ino});
  if (it == linked_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, local_exec::OpError> SensitiveLinks::check(const struct ::stat& st, const fs::path& shown) {
  auto h = hit(st);
  if (!h) return {};
  if (guard_->mode() == local_exec::SensitiveMode::Confirm && guard_->confirm(h->path, h->name, guard_->op())) return {};
  return op_fail("path_denied", "敏感位置，按本机策略拒绝访问：" + policy::display(shown));
}

}  // namespace exec
