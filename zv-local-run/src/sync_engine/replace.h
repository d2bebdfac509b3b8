// Replacing, moving and deleting a file of a synced folder without losing what stood there: the
// swap is one atomic exchange of two names in the held-open directory, and what came out is
// judged afterwards. Anything but the version that was checked is kept, at its name or beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "sync_engine/hash_file.h"
#include "sync_engine/parked.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

// What a name was judged to hold: nothing, or a regular file with this content digest.
using Checked = std::optional<std::string>;

// The n-th sibling name (n from 1) under which a displaced version may be kept; nothing to skip n.
using KeepName = std::function<std::optional<std::string>(std::uint32_t n)>;

// Moves a version to the first free name of `keep` by `move`, a rename that never replaces:
// the name it went to, or the first error but a name taken (file_exists when none was free).
std::expected<std::string, std::error_code> keep_under_free_name(
    const KeepName& keep, const std::function<std::expected<void, std::error_code>(const std::string&)>& move);

struct Placed {
  bool placed = false;              // the new version stands at the name
  std::optional<std::string> kept;  // placed over another version than the checked one: where that one is now
  std::string current;              // not placed: what the name holds now (a digest, "" for nothing or no file)
};

// Puts the file `src_name` of `src_dir` (the same file system) in the place of `dir.name()`.
// Over a checked file the two are exchanged and what came out is deleted only when it is still
// the checked version; a name checked empty is never replaced. Without the exchange (a file
// system that lacks it) the old file is moved aside first and the new one linked in without
// replacing, which keeps both as well. On `placed` the source name is gone.
// With a book in `parking` the source is the helper's own file in `dir`: what comes out of the
// name is recorded and parked (under a park name) before it is moved, and settled after it is
// judged; without, what comes out lands under the source's name.
// With `stamp` (that of the file the checked digest was read from), what came out is judged by
// its descriptor's status, and read again only when that changed.
std::expected<Placed, std::error_code> put_in_place(const TargetDir& dir, int src_dir, const std::string& src_name,
                                                    const Checked& checked, const KeepName& keep,
                                                    const Parking& parking = {}, const FileStamp* stamp = nullptr);
// The same for a received temporary, which is committed when it no longer holds its bytes.
std::expected<Placed, std::error_code> put_in_place(const TargetDir& dir, TempFile& temp, const Checked& checked,
                                                    const KeepName& keep, const Parking& parking = {},
                                                    const FileStamp* stamp = nullptr);

struct Removed {
  bool removed = false;             // the checked version is gone (or nothing was there)
  std::optional<std::string> kept;  // not removed, and its name was taken meanwhile: where it is now
  std::string current;              // not removed: its digest
};

// Deletes `dir.name()` when it still holds the checked version: it is moved aside first (to a
// park name recorded in the book of `parking`, when given) and judged there; any other version
// goes back (or beside it).
std::expected<Removed, std::error_code> remove_checked(const TargetDir& dir, const std::string& checked,
                                                       const KeepName& keep, const Parking& parking = {});

struct Moved {
  bool moved = false;    // the entry is at its new name; nothing stood there
  bool changed = false;  // moved, but the file is no longer the checked version
};

// Renames `from` to `to` without replacing anything at `to`; a moved file is judged against
// `checked` (a directory is not).
std::expected<Moved, std::error_code> move_checked(const TargetDir& from, const TargetDir& to, const Checked& checked);

// What a name in a folder holds, judged through the descriptor opened.
struct NameState {
  enum class Kind : std::uint8_t {
    Nothing,
    File,       // a regular file, read whole as one version
    Directory,
    Other,      // a link, a special file, a file we may not read or one written while it was read
  };
  Kind kind = Kind::Nothing;
  std::string sha256;  // File: its digest

  bool holds(std::string_view digest) const { return kind == Kind::File && sha256 == digest; }
  // As a change's answer names it: the digest, "dir", or "" for nothing or anything else.
  std::string answer() const;
};

// What `name` in `dir` holds, read through the descriptor opened (no link followed, no wait on
// a FIFO). With `known`, a file moved here since its digest was read that shows its stamp still
// is taken to hold that digest.
std::expected<NameState, std::error_code> digest_at(int dir, const std::string& name, const KnownDigest* known = nullptr);

// A rename that never replaces what stands at the new name (file_exists then).
std::expected<void, std::error_code> move_noreplace(int old_dir, const std::string& old_name, int new_dir,
                                                    const std::string& new_name);

// Makes a conflict copy appear by `move` (a rename that never replaces), its conflict held in
// `book` for the report first and let go again when the rename fails; without a book nothing
// is held. Nothing when the record could not be written: then nothing moved.
std::optional<std::expected<void, std::error_code>> commit_copy(
    ParkBook* book, const ConflictInfo& copy, const std::function<std::expected<void, std::error_code>()>& move);

// Makes `from` in `dir` the local conflict copy `copy_name` of `parking.path` (in the file's own
// directory), never replacing anything; with a book, its conflict is held for the report first
// and let go again when the rename fails.
std::expected<void, std::error_code> rename_to_copy(int dir, const std::string& from, const std::string& copy_name,
                                                    const Parking& parking);

// A seam for tests: runs just before a checked name is exchanged, moved or deleted, and can
// make the exchange and the no-replace rename look unsupported. Never set in the program.
struct ReplaceHooks {
  std::function<void(int dir, const std::string& name)> before;
  bool no_exchange = false;
  bool no_noreplace = false;
};
void set_replace_hooks(ReplaceHooks* hooks);

}  // namespace sync_engine
