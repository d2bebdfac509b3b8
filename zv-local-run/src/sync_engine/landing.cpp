// Landing a received file: in place through the exchange that keeps a version saved meanwhile,
// or as a conflict copy that never replaces anything and is recorded before it appears.

#include "sync_engine/landing.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "logging/log.h"
#include "private_key.h"
#include "rt/runtime.h"
#include "sync_engine/crash_point.h"
#include "sync_engine/local_sha.h"
#include "sync_engine/mode_value.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/replace.h"
#include "sync_engine/safe_target.h"

namespace sync_engine {

namespace {

// A data chunk longer than this is written to its temporary on the blocking pool: a write
// that big may wait for the disk to take what is dirty.
constexpr std::size_t kWriteInline = 64 * 1024;

}  // namespace

std::expected<void, std::error_code> In::take(std::string_view content) {
  if (auto w = temp->write_all(content); !w) return w;
  sha.update(content);
  const std::size_t bound = zv_filter::kHeadBytes;
  if (head.size() < bound) head.append(content.substr(0, std::min<std::size_t>(bound - head.size(), content.size())));
  received += content.size();
  return {};
}

bool In::matches() {
  const std::string digest = sha.hex_digest();
  if (size == 0 && expected_sha256.empty()) expected_sha256 = digest;
  return digest == expected_sha256;
}

boost::asio::awaitable<std::expected<void, std::error_code>> take_chunk(In& in, std::string_view content) {
  if (content.size() <= kWriteInline) co_return in.take(content);
  auto writing = rt::spawn_blocking([&in, content] { return in.take(content); });
  co_return co_await std::move(writing);
}

namespace {

Landing land_temp(const std::filesystem::path& root, In& in, ParkBook& book,
                  const std::function<bool(const std::string&)>& taken) {
  using K = Landing::Kind;
  Landing out;
  // The bits go on the descriptor that was written, before the rename: the name can be swapped
  // for a link once it is in place, the descriptor cannot.
  if (::fchmod(in.temp->fd(), landed_mode(in.mode & 0777)) != 0) {
    logging::warn("sync", fmt::format("mode not applied: {}", io_kind_text(std::error_code(errno, std::system_category()))),
                  {{"path", path_tag(in.path)}});
  }
  auto checked = check_target(root, in.destination());
  if (!checked) {
    if (checked.error() == TargetError::Io) return Landing{K::Failed, std::error_code(errno, std::system_category())};
    out.kind = K::Invalid;
    out.refusal = checked.error();
    return out;
  }
  if (!in.conflict) {
    // A local edit made after the decision must not be overwritten: the change is refused and
    // the edit goes up later. One made after this check is caught by the exchange. What was
    // just checked is looked at through the same handle; a file that shows the stamp it had
    // when the change was decided is not read again, here or once it is swapped out.
    std::optional<KnownDigest> known;
    if (in.seen && in.seen_stamp) known = KnownDigest{*in.seen, *in.seen_stamp};
    std::optional<FileStamp> stamp;
    auto now_state = local_sha_of(*checked, &out.io, known ? &*known : nullptr, &stamp);
    if (!now_state && now_state.error() == TargetError::Io) return Landing{K::Failed, out.io};
    if (!now_state || *now_state != in.seen) {
      out.kind = K::Conflict;
      out.current = now_state && *now_state ? **now_state : std::string();
      return out;
    }
    // Over a file that stands there, the swap first records the version it moves out durably.
    auto placed = put_in_place(*in.dir, *in.temp, in.seen, local_copy_names(in.path, in.stamp, taken),
                               Parking{&book, in.path, in.expected_sha256, in.sides}, stamp ? &*stamp : nullptr);
    if (!placed) return Landing{K::Failed, placed.error()};
    if (placed->kept) {
      out.kept = *placed->kept;
      out.kept_version = kept_copy(*in.dir, in.path, *placed->kept, in.sides);
    }
    if (!placed->placed) {
      out.kind = K::Conflict;
      out.current = placed->current;
    }
    return out;
  }
  // Copies never replace anything: a name taken meanwhile moves the copy to the next free one,
  // in the same folder. Each is held for its report before it appears, so that a copy a kill
  // leaves behind goes up as the conflict it is.
  in.conflict->is_binary = is_binary(in.head);
  std::string landed_name = in.dir->name();
  for (;;) {
    auto r = commit_copy(&book, *in.conflict, [&] { return in.dir->commit_as(*in.temp, landed_name, true); });
    if (!r) return Landing{K::NotHeld};
    if (*r) {
      crash_point("copy.made");
      return Landing{K::Copy};
    }
    if (r->error() != std::errc::file_exists) return Landing{K::Failed, r->error()};
    auto next = pick_copy_path(in.path, in.stamp, taken);
    if (!next || folder_prefix(*next) != folder_prefix(in.destination())) return Landing{K::Invalid};
    in.conflict->copy_path = *next;
    landed_name = name_part(*next);
  }
}

}  // namespace

Landing land_file(const std::filesystem::path& root, In& in, ParkBook& book,
                  const std::function<bool(const std::string&)>& taken) {
  Landing out = land_temp(root, in, book, taken);
  // The temporary ends here, on the caller's thread: the close of a file just written, and the
  // removal of one that did not land, wait on the disk.
  in.temp.reset();
  return out;
}

}  // namespace sync_engine
