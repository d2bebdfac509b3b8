// Reading both sides of a conflict and applying the user's choice.

#include "sync_engine/conflict_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "conflict/conflict_copy.h"
#include "json/members.h"
#include "posix/regular_file.h"
#include "rt/clock.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/crash_point.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/parked.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/replace.h"
#include "sync_engine/safe_target.h"
#include "sync_engine/state.h"
#include "sync_engine/target_dir.h"
#include "unicode/text.h"

namespace conflicts {

namespace {

constexpr std::size_t kReadLimit = 204'800;

json::Value unreadable() {
  json::Object o;
  o.push_back("exists", false);
  o.push_back("is_binary", false);
  o.push_back("size", 0);
  o.push_back("truncated", false);
  o.push_back("text", nullptr);
  return o;
}

// The length of the longest valid UTF-8 prefix that is cut only by an incomplete last character.
std::optional<std::size_t> valid_prefix_before_cut(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::size_t start = bytes.size() - back;
    const auto lead = static_cast<unsigned char>(bytes[start]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > back && unicode::is_utf8(bytes.substr(0, start))) return start;
    return std::nullopt;
  }
  return std::nullopt;
}

bool is_regular(const std::filesystem::path& p) {
  struct ::stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string io_reason(int err) { return sync_engine::io_kind_text(std::error_code(err, std::system_category())); }

// The record comes from the server: its copy is taken for one only when it is a sibling of the
// path whose name carries a copy label. Anything else may be an ordinary file of the folder,
// which a resolution must never move or delete.
bool copy_counts(const ConflictRecord& r) {
  if (r.copy_path == r.path) return false;
  const std::string_view dir = sync_engine::folder_prefix(r.copy_path);
  if (dir != sync_engine::folder_prefix(r.path)) return false;
  const std::string_view name = std::string_view(r.copy_path).substr(dir.size());
  for (auto side : {conflict::CopySide::Local, conflict::CopySide::Cloud}) {
    if (name.find(conflict::copy_label(side)) != std::string_view::npos) return true;
  }
  return false;
}

// Where the copy is, unless the record's copy path is refused.
std::optional<std::filesystem::path> copy_target(const ConflictRecord& r) {
  if (!copy_counts(r)) return std::nullopt;
  auto target = sync_engine::safe_target(r.root, r.copy_path);
  if (!target) return std::nullopt;
  return std::move(*target);
}

// Names beside the file for a version that changed while it was being replaced or removed.
sync_engine::KeepName keep_names(const ConflictRecord& r) {
  const auto stamp = conflict::CopyStamp::from_unix_ms(rt::system_clock()->now_ms());
  return sync_engine::local_copy_names(r.path, stamp, nullptr);
}

// What the name holds now, read through its held-open directory: nothing, or a regular file's digest.
std::expected<sync_engine::Checked, ConflictError> checked_at(const sync_engine::TargetDir& dir) {
  auto seen = sync_engine::digest_at(dir.fd(), dir.name());
  if (!seen) return std::unexpected(ConflictError::local_io(io_reason(seen.error().value())));
  if (seen->kind == sync_engine::NameState::Kind::Nothing) return sync_engine::Checked();
  if (seen->kind != sync_engine::NameState::Kind::File) return std::unexpected(ConflictError::local_io("path_refused"));
  return sync_engine::Checked(std::move(seen->sha256));
}

// The folder's records of parked versions, in the store the sync runs use.
std::shared_ptr<sync_engine::ParkBook> park_book(store::SharedStore& store, const ConflictRecord& r) {
  return sync_engine::store_park_book(std::shared_ptr<store::SharedStore>(std::shared_ptr<void>(), &store),
                                      r.sync_folder_id);
}

// Removes the version `checked` of the copy; false when nothing was there. The file is parked
// through its held-open directory and judged there, so a link swapped in after the check is
// never followed, and a copy saved since the check stays.
std::expected<bool, ConflictError> remove_copy_version(store::SharedStore& store, const ConflictRecord& r,
                                                       const sync_engine::TargetDir& dir, const std::string& checked) {
  auto book = park_book(store, r);
  auto removed = sync_engine::remove_checked(dir, checked, keep_names(r), sync_engine::Parking{book.get(), r.copy_path, {}, {}});
  if (!removed) return std::unexpected(ConflictError::local_io(io_reason(removed.error().value())));
  if (!removed->removed) return std::unexpected(ConflictError::local_io("changed"));
  return true;
}

// Removes the copy when it is a regular file; true when one was removed.
std::expected<bool, ConflictError> remove_copy(store::SharedStore& store, const ConflictRecord& r) {
  auto target = copy_target(r);
  if (!target) return std::unexpected(ConflictError::local_io("path_refused"));
  if (!is_regular(*target)) return false;
  auto dir = sync_engine::TargetDir::open(r.root, r.copy_path);
  if (!dir) return std::unexpected(ConflictError::local_io("path_refused"));
  auto checked = checked_at(*dir);
  if (!checked) return std::unexpected(checked.error());
  if (!*checked) return false;
  return remove_copy_version(store, r, *dir, **checked);
}

// A choice that swaps the copy into the file's place, recorded before the swap: the version it
// puts at the path and the one it drops. "sync_choice:" and the folder id, keyed by the path.
struct Choice {
  std::string copy_path;
  std::string want;
  std::string drop;
};

std::string choice_key(const ConflictRecord& r) { return "sync_choice:" + r.sync_folder_id; }

std::expected<void, ConflictError> record_choice(store::SharedStore& store, const ConflictRecord& r,
                                                 const std::optional<Choice>& c) {
  auto held = store.lock();
  auto got = held->get<json::Value>(choice_key(r));
  json::Object all = got && *got && (*got)->is_object() ? std::move((*got)->as_object()) : json::Object();
  if (c) {
    json::Object o;
    o.push_back("copy_path", c->copy_path);
    o.push_back("want", c->want);
    o.push_back("drop", c->drop);
    all.set(r.path, std::move(o));
  } else {
    all.erase(r.path);
  }
  auto put = all.empty() ? held->remove(choice_key(r)) : held->put(choice_key(r), json::Value(std::move(all)));
  if (!put) return std::unexpected(ConflictError::local_io(put.error().message));
  return {};
}

std::optional<Choice> recorded_choice(store::SharedStore& store, const ConflictRecord& r) {
  auto held = store.lock();
  auto got = held->get<json::Value>(choice_key(r));
  if (!got || !*got || !(*got)->is_object()) return std::nullopt;
  const json::Value* v = (*got)->as_object().find(r.path);
  if (!v || !v->is_object()) return std::nullopt;
  return Choice{json::string_or(*v, "copy_path"), json::string_or(*v, "want"), json::string_or(*v, "drop")};
}

// A swap that a kill interrupted: when its version stands at the path, the one it dropped is
// removed from the copy's name and the choice is done. Nothing when there is none to finish.
std::optional<std::expected<std::string, ConflictError>> finish_choice(store::SharedStore& store,
                                                                       const ConflictRecord& r) {
  auto c = recorded_choice(store, r);
  if (!c || c->copy_path != r.copy_path) return std::nullopt;
  auto to = sync_engine::TargetDir::open(r.root, r.path);
  auto from = sync_engine::TargetDir::open(r.root, r.copy_path);
  if (!to || !from) return std::unexpected(ConflictError::local_io("path_refused"));
  auto at_path = checked_at(*to);
  auto at_copy = checked_at(*from);
  if (!at_path) return std::unexpected(at_path.error());
  if (!at_copy) return std::unexpected(at_copy.error());
  if (*at_path != c->want) {
    // Not swapped yet (or changed since): nothing to finish; the choice is made afresh.
    if (auto cleared = record_choice(store, r, std::nullopt); !cleared) return std::unexpected(cleared.error());
    return std::nullopt;
  }
  if (*at_copy && **at_copy == c->drop) {
    if (auto removed = remove_copy_version(store, r, *from, c->drop); !removed) return std::unexpected(removed.error());
  }
  if (auto cleared = record_choice(store, r, std::nullopt); !cleared) return std::unexpected(cleared.error());
  return std::string("copy_applied");
}

// Puts the copy in the file's place; the file is exchanged out and deleted only when it is
// still what it was a moment before, else kept as a local copy beside it.
std::expected<void, ConflictError> apply_copy(store::SharedStore& store, const ConflictRecord& r) {
  auto from = sync_engine::TargetDir::open(r.root, r.copy_path);
  if (!from) return std::unexpected(ConflictError::local_io("path_refused"));
  auto to = sync_engine::TargetDir::open(r.root, r.path);
  if (!to) return std::unexpected(ConflictError::local_io("path_refused"));
  auto checked = checked_at(*to);
  if (!checked) return std::unexpected(checked.error());
  auto want = checked_at(*from);
  if (!want) return std::unexpected(want.error());
  if (!*want) return std::unexpected(ConflictError::local_io("changed"));
  if (auto rec = record_choice(store, r, Choice{r.copy_path, **want, checked->value_or(std::string())}); !rec) {
    return std::unexpected(rec.error());
  }
  sync_engine::crash_point("choice.recorded");
  auto placed = sync_engine::put_in_place(*to, from->fd(), from->name(), *checked, keep_names(r));
  if (!placed) return std::unexpected(ConflictError::local_io(io_reason(placed.error().value())));
  if (auto cleared = record_choice(store, r, std::nullopt); !cleared) return std::unexpected(cleared.error());
  if (!placed->placed) return std::unexpected(ConflictError::local_io("changed"));
  return {};
}

bool copy_on_disk(const ConflictRecord& r) {
  auto target = copy_target(r);
  return target && is_regular(*target);
}

}  // namespace

std::string ConflictError::code() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, devices::DevError>) return v.code();
        if constexpr (std::is_same_v<T, NotFound>) return "CONFLICT_NOT_FOUND";
        if constexpr (std::is_same_v<T, FolderNotAuthorized>) return "FOLDER_NOT_AUTHORIZED";
        if constexpr (std::is_same_v<T, OtherDevice>) return "CONFLICT_ON_OTHER_DEVICE";
        if constexpr (std::is_same_v<T, LocalIo>) return "LOCAL_IO";
      },
      v_);
}

std::string ConflictError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, devices::DevError>) return v.message();
        if constexpr (std::is_same_v<T, NotFound>) return "conflict not found on this device";
        if constexpr (std::is_same_v<T, FolderNotAuthorized>) return "sync folder has no local path on this device";
        if constexpr (std::is_same_v<T, OtherDevice>) return "conflict belongs to another device";
        if constexpr (std::is_same_v<T, LocalIo>) return "local file: " + v.reason;
      },
      v_);
}

std::optional<json::Value> ConflictError::details() const {
  if (const auto* d = std::get_if<devices::DevError>(&v_)) return d->details();
  if (const auto* o = std::get_if<OtherDevice>(&v_)) {
    json::Object obj;
    obj.push_back("device_id", o->device_id);
    obj.push_back("device_name", o->device_name ? json::Value(*o->device_name) : json::Value());
    return json::Value(std::move(obj));
  }
  if (const auto* l = std::get_if<LocalIo>(&v_)) {
    json::Object obj;
    obj.push_back("reason", l->reason);
    return json::Value(std::move(obj));
  }
  return std::nullopt;
}

json::Value read_side(const std::filesystem::path& root, std::string_view path) {
  auto target = sync_engine::safe_target(root, path);
  if (!target) return unreadable();
  // Judged by what was opened: a FIFO or a link put at the name is never waited on or followed.
  auto file = posix::open_regular(*target);
  if (!file) return unreadable();
  auto read = posix::read_prefix(*file, kReadLimit);
  if (!read) return unreadable();
  std::string bytes = std::move(*read);
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  const bool truncated = bytes.size() < size;
  const bool zero = sync_engine::is_binary(bytes);
  std::optional<std::string> text;
  if (!zero) {
    if (unicode::is_utf8(bytes)) {
      text = bytes;
    } else if (truncated) {
      if (auto keep = valid_prefix_before_cut(bytes)) text = bytes.substr(0, *keep);
    }
  }
  json::Object o;
  o.push_back("exists", true);
  o.push_back("is_binary", !text.has_value());
  o.push_back("size", json::Value::u64(size));
  o.push_back("truncated", truncated);
  o.push_back("text", text ? json::Value(std::move(*text)) : json::Value());
  return o;
}

json::Value diff(const ConflictRecord& r) {
  const bool local_copy = r.copy_side == "local";
  json::Value local = read_side(r.root, local_copy ? r.copy_path : r.path);
  json::Value cloud = read_side(r.root, local_copy ? r.path : r.copy_path);
  if (!copy_counts(r)) (local_copy ? local : cloud) = unreadable();
  const bool cloud_unavailable = !json::true_member(cloud, "exists");
  const bool binary = json::true_member(r.record, "is_binary") || json::true_member(local, "is_binary") ||
                      json::true_member(cloud, "is_binary");
  const json::Value* id = r.record.is_object() ? r.record.as_object().find("conflict_id") : nullptr;
  json::Object o;
  o.push_back("conflict_id", id ? *id : json::Value());
  o.push_back("path", r.path);
  o.push_back("copy_path", r.copy_path);
  o.push_back("is_binary", binary);
  o.push_back("local", std::move(local));
  o.push_back("cloud", cloud_unavailable ? json::Value() : std::move(cloud));
  o.push_back("cloud_unavailable", cloud_unavailable);
  return o;
}

std::expected<std::string, ConflictError> apply_choice(store::SharedStore& store, const ConflictRecord& r,
                                                       std::string_view choice, bool live_resync) {
  const bool local_copy = r.copy_side == "local";
  const bool keep_local = choice == "keep_local";
  if (!keep_local && choice != "keep_cloud") return std::string("none");
  // A record whose copy is refused is refused whole: nothing here is touched and the caller
  // tells the server nothing, whichever side the copy claims to hold.
  if (!copy_target(r)) return std::unexpected(ConflictError::local_io("path_refused"));
  // A swap that a kill cut short is finished as it was chosen, whatever this call asks: done
  // the other way round, it would drop the version that the first choice kept.
  if (auto finished = finish_choice(store, r)) return std::move(*finished);
  // Keeping the side that already sits at the path: the copy goes.
  if (keep_local != local_copy) {
    auto removed = remove_copy(store, r);
    if (!removed) return std::unexpected(removed.error());
    return std::string(*removed ? "copy_removed" : "none");
  }
  if (copy_on_disk(r)) {
    if (auto moved = apply_copy(store, r); !moved) return std::unexpected(moved.error());
    return std::string("copy_applied");
  }
  if (keep_local) return std::string("none");

  // The cloud version is not on disk: record the local file as synced so that the next sync
  // brings the cloud version down.
  std::optional<std::string> digest;
  if (auto target = sync_engine::safe_target(r.root, r.path)) {
    if (auto h = sync_engine::hash_file(*target)) digest = std::move(h->sha256);
  }
  auto held = store.lock();
  sync_engine::SyncBase base = sync_live::read_base(*held, r.sync_folder_id);
  if (digest) {
    base.insert_or_assign(r.path, *digest);
  } else {
    base.erase(r.path);
  }
  if (auto put = sync_live::write_base(*held, r.sync_folder_id, base); !put) {
    return std::unexpected(ConflictError::local_io(put.error().message));
  }
  return std::string(live_resync ? "cloud_requested" : "cloud_on_next_sync");
}

}  // namespace conflicts
