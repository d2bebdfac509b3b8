// The records of parked versions and held conflict copies, in memory or in the store, and the
// start-up pass that settles what a killed run left parked.

#include "sync_engine/parked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "conflict/conflict_copy.h"
#include "conflict/project_path.h"
#include "json/members.h"
#include "logging/log.h"
#include "posix/dir_descent.h"
#include "store/store.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/crash_point.h"
#include "sync_engine/leftover_temps.h"
#include "sync_engine/path_parts.h"
#include "sync_engine/path_tag.h"
#include "sync_engine/replace.h"
#include "sync_engine/scan.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

namespace {

// Keeps two sets of records for a sync folder, versions moved to a park name and conflict copies
// awaiting their report, behind one interface with a map form and a store form. In the store each
// record is a JSON value keyed by its park or copy path, built and read back by paired converters.
// The start-up pass takes a snapshot of the parked records, compares each file's digest with the
// recorded ones, and deletes the file, moves it back or makes it a copy. It drops a record only
// once that file is settled, so an interrupted pass can run again.
constexpr std::string_view kParkWord = "park-";


// An absent or non-object side gives empty fields, which fits held_value leaving out a side that
// has nothing in it.
conflicts::ConflictSide side_of(const json::Object& o, std::string_view key) {
  conflicts::ConflictSide s;
  const json::Value* v = o.find(key);
  if (!v || !v->is_object()) return s;
  auto opt = [&](std::string_view k) -> std::optional<std::string> {
    const std::string* m = json::string_member(*v, k);
    return m ? std::optional<std::string>(*m) : std::nullopt;
  };
  s.modified_by_kind = opt("modified_by_kind");
  s.device_id = opt("device_id");
  s.session_id = opt("session_id");
  s.modified_at = opt("modified_at");
  return s;
}

json::Value parked_value(const Parked& p) {
  json::Object o;
  o.push_back("path", p.path);
  o.push_back("ours", p.ours);
  o.push_back("checked", p.checked);
  o.push_back("why", p.why);
  return o;
}

// The park path is the record's key and not part of its value, so the caller passes it in.
Parked parked_of(const std::string& park, const json::Object& o) {
  return Parked{park, json::string_or(o, "path"), json::string_or(o, "ours"), json::string_or(o, "checked"),
                json::string_or(o, "why")};
}

json::Value held_value(const ConflictInfo& c) {
  json::Object o;
  o.push_back("path", c.path);
  o.push_back("copy_side", c.copy_side);
  o.push_back("is_binary", c.is_binary);
  o.push_back("requires_confirm", c.requires_confirm);
  if (!c.sides.local.empty()) o.push_back("local", c.sides.local.to_value());
  if (!c.sides.cloud.empty()) o.push_back("cloud", c.sides.cloud.to_value());
  return o;
}

ConflictInfo held_of(const std::string& copy_path, const json::Object& o) {
  ConflictInfo c;
  c.path = json::string_or(o, "path");
  c.copy_path = copy_path;
  c.copy_side = json::string_or(o, "copy_side");
  c.is_binary = json::true_member(o, "is_binary");
  c.requires_confirm = json::true_member(o, "requires_confirm");
  c.sides.local = side_of(o, "local");
  c.sides.cloud = side_of(o, "cloud");
  return c;
}

class MemoryBook final : public ParkBook {
 public:
  bool park(const Parked& p) override {
    std::lock_guard lock(m_);
    // Parking under a name already in the map replaces its record, as set does in the store form.
    parked_.insert_or_assign(p.park, p);
    return true;
  }
  void unpark(std::string_view park) override {
    std::lock_guard lock(m_);
    parked_.erase(std::string(park));
  }
  std::vector<Parked> parked() override {
    std::lock_guard lock(m_);
    std::vector<Parked> out;
    for (const auto& [_, p] : parked_) out.push_back(p);
    return out;
  }
  bool hold(const ConflictInfo& c) override {
    std::lock_guard lock(m_);
    held_.insert_or_assign(c.copy_path, c);
    return true;
  }
  void reported(std::string_view copy_path) override {
    std::lock_guard lock(m_);
    held_.erase(std::string(copy_path));
  }
  std::vector<ConflictInfo> held() override {
    std::lock_guard lock(m_);
    std::vector<ConflictInfo> out;
    for (const auto& [_, c] : held_) out.push_back(c);
    return out;
  }

 private:
  std::mutex m_;
  std::map<std::string, Parked> parked_;
  std::map<std::string, ConflictInfo> held_;
};

// One object per folder and kind, read and written whole under the store's lock: a folder has
// only the few records of the steps under way.
class StoreBook final : public ParkBook {
 public:
  StoreBook(std::shared_ptr<store::SharedStore> store, const std::string& id)
      : store_(std::move(store)), parked_key_("sync_parked:" + id), held_key_("sync_conflicts_held:" + id) {}

  bool park(const Parked& p) override {
    return change(parked_key_, [&](json::Object& o) { o.set(p.park, parked_value(p)); });
  }
  void unpark(std::string_view park) override {
    if (!change(parked_key_, [&](json::Object& o) { o.erase(park); })) {
      logging::warn("sync", "settled park record not dropped; the next start settles it again");
    }
  }
  std::vector<Parked> parked() override {
    std::vector<Parked> out;
    for (const auto& [park, v] : read(parked_key_)) {
      // An entry that is not an object is passed over, so one odd value does not hide the other
      // records.
      if (v.is_object()) out.push_back(parked_of(park, v.as_object()));
    }
    return out;
  }
  bool hold(const ConflictInfo& c) override {
    return change(held_key_, [&](json::Object& o) { o.set(c.copy_path, held_value(c)); });
  }
  void reported(std::string_view copy_path) override {
    (void)change(held_key_, [&](json::Object& o) { o.erase(copy_path); });
  }
  std::vector<ConflictInfo> held() override {
    std::vector<ConflictInfo> out;
    for (const auto& [copy, v] : read(held_key_)) {
      if (v.is_object()) out.push_back(held_of(copy, v.as_object()));
    }
    return out;
  }

 private:
  static json::Object read_in(store::Store& s, const std::string& key) {
    auto got = s.get<json::Value>(key);
    if (!got || !*got || !(*got)->is_object()) return {};
    return std::move((*got)->as_object());
  }
  // The lock covers just the read: the caller gets its own object and walks it after the lock is
  // released.
  json::Object read(const std::string& key) {
    auto held = store_->lock();
    return read_in(*held, key);
  }
  template <class F>
  bool change(const std::string& key, F&& f) {
    // One lock spans the read, the edit and the write, so two changes to the same object cannot
    // overwrite each other's record.
    auto held = store_->lock();
    json::Object o = read_in(*held, key);
    f(o);
    // Taking out the last record removes the key instead of leaving an empty object in the store.
    auto r = o.empty() ? held->remove(key) : held->put(key, json::Value(std::move(o)));
    if (!r) logging::warn("sync", "sync record not stored: " + r.error().message);
    return r.has_value();
  }

  std::shared_ptr<store::SharedStore> store_;
  std::string parked_key_;
  std::string held_key_;
};

// Yes lets settle_parked drop the record; Later keeps it for another start.
enum class Settled { Yes, Later };

// One record: what its park name holds decides.
Settled settle_one(const posix::UniqueFd& root, const Parked& p, ParkBook& book, std::int64_t now_ms, std::size_t& copies) {
  const std::string park(name_part(p.park));
  // Only our own names, beside the name they came from, are ever touched.
  if (!is_park_name(park) || !conflict::validate_project_path(p.path) || dir_part(p.park) != dir_part(p.path)) {
    // The record is given up without touching the disk: a park path "a/x" for a file "b/y", for
    // example, fails the directory comparison.
    return Settled::Yes;
  }
  auto d = posix::descend(root, dir_part(p.path), false);
  // A failed descent does not tell whether the parked file still exists, so its record must stay.
  if (!d && d.error() == posix::DescentStop::Failed) return Settled::Later;
  if (!d || !d->complete) return Settled::Yes;  // its directory is gone, and the park name with it
  const int dir = d->dir.get();
  auto seen = digest_at(dir, park);
  if (!seen) return Settled::Later;
  // Also the case after a kill between settling the file and dropping its record: the second pass
  // finds no park name and just clears the record.
  if (seen->kind == NameState::Kind::Nothing) return Settled::Yes;
  const bool droppable = seen->holds(p.ours) || seen->holds(p.checked);
  if (droppable) {
    // A name that has vanished since the digest was taken counts as deleted; any other error keeps
    // the record for a retry.
    if (::unlinkat(dir, park.c_str(), 0) != 0 && errno != ENOENT) return Settled::Later;
    return Settled::Yes;
  }
  crash_point("settle.judged");
  const std::string name(name_part(p.path));
  // The move must not replace: a file now standing at the original name may be a newer version.
  // When the move does not succeed, the parked version goes on to become a copy.
  if (move_noreplace(dir, park, dir, name)) {
    logging::info("sync", "parked version put back at its name", {{"path", path_tag(p.path)}});
    return Settled::Yes;
  }
  // The book goes along so that the copy can be recorded for its report. The digest and the sides
  // stay empty, since a park record carries no conflict sides.
  const Parking parking{&book, p.path, {}, {}};
  auto names = local_copy_names(p.path, conflict::CopyStamp::from_unix_ms(now_ms), nullptr);
  auto kept = keep_under_free_name(names, [&](const std::string& candidate) { return rename_to_copy(dir, park, candidate, parking); });
  // No copy name worked, so the record stays and the version is not counted.
  if (!kept) return Settled::Later;
  logging::info("sync", "conflict: parked version kept as a copy", {{"path", path_tag(p.path)}});
  ++copies;
  return Settled::Yes;
}

}  // namespace

std::string park_name() {
  // The hex digits come from a fresh temporary name; the park word is slipped in between its
  // prefix and those digits.
  const std::string t = temp_name();
  return std::string(kTempPrefix) + std::string(kParkWord) + t.substr(kTempPrefix.size());
}

bool is_park_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  const std::string_view rest = name.substr(kTempPrefix.size());
  // Undoes park_name: with the park word cut out, the rest must be a valid temporary name, so the
  // rule for the digits lives in is_temp_name alone.
  return rest.starts_with(kParkWord) && is_temp_name(std::string(kTempPrefix) + std::string(rest.substr(kParkWord.size())));
}

std::shared_ptr<ParkBook> memory_park_book() { return std::make_shared<MemoryBook>(); }

std::shared_ptr<ParkBook> store_park_book(std::shared_ptr<store::SharedStore> store, std::string sync_folder_id) {
  return std::make_shared<StoreBook>(std::move(store), sync_folder_id);
}

std::size_t settle_parked(const std::filesystem::path& root, ParkBook& book, std::int64_t now_ms) {
  // A copy of the records, so unpark can change the book while the loop below walks them.
  const std::vector<Parked> parked = book.parked();
  if (parked.empty()) return 0;
  const posix::UniqueFd root_fd = posix::open_dir(root);
  if (!root_fd.ok()) return 0;  // the folder is not there now: its records wait for it
  std::size_t copies = 0;
  for (const Parked& p : parked) {
    // Dropped strictly after settling; in the other order a kill in between would leave a parked
    // file that no record points to.
    if (settle_one(root_fd, p, book, now_ms, copies) == Settled::Yes) book.unpark(p.park);
  }
  return copies;
}

}  // namespace sync_engine
