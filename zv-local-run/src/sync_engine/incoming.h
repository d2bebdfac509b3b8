// The checks of a change the runner sends, free of I/O: the frame's values, and what to
// answer or do before and after this computer's copy of the path was looked at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "filter.h"
#include "json/value.h"
#include "sync_engine/plan.h"
#include "sync_engine/target_dir.h"

namespace sync_engine {

struct IncomingChange {
  std::string id;
  std::string path;
  std::string op;
  std::string kind = "file";
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t mode = 0644;  // the frame's, else the runner manifest's, else 0o644; nine bits
  bool requires_confirm = false;  // the frame's flag, or a sensitive directory
  std::optional<std::string> origin_device_id;

  static IncomingChange read(const json::Object& frame,
                             const RunnerManifest& runner);
};

// What to do with a change.
struct ChangeStep {
  enum class Kind : std::uint8_t {
    Fail,         // the session fails: protocol, `code` holds the message
    Reject,       // answer "reject" with `code` and, when set, `current_sha256`
    RejectNonPut,  // answer "reject" "conflict" with this computer's current digest
    Ack,          // answer "ack"; `record_base` when the base takes the change's digest
    LookAtLocal,  // the first checks passed: read this computer's copy of the path
    MakeDir,      // create the directory, then ack
    Apply,        // receive into the path itself
    Copy,         // receive into a cloud conflict copy
  };
  Kind kind = Kind::Ack;
  std::string code;
  std::optional<std::string> current_sha256;
  bool record_base = false;
  friend bool operator==(const ChangeStep&, const ChangeStep&) = default;
};

// The checks before the local copy is read: id, path, operation, filter, the metadata of
// folders the plan found to be repositories, own temporary names and changes that began on
// this computer.
ChangeStep first_checks(const IncomingChange& change, const zv_filter::Filter& filter, std::string_view device_id,
                        const zv_filter::RepoFolders& repos = {});

using LocalState = std::expected<std::optional<std::string>, TargetError>;

// The checks once the local state of the path is known (nothing, "dir", a digest or a
// refusal): kinds, the file limit and the decision against the base.
ChangeStep judge(const IncomingChange& change, const LocalState& current, const SyncBase& base,
                 std::uint64_t file_limit);

// A change of the very version the plan kept our local change against (the path is in the
// kept set, the digest the one the runner's manifest listed) stays refused once the base has
// moved, as it does when our push was taken before the change came: taking it then would put
// the older version back over ours.
ChangeStep keep_planned(const SessionBook& book, const IncomingChange& change, const LocalState& current, ChangeStep step);

// What a look at this computer's copy of a path found.
struct LocalView {
  LocalState state = std::optional<std::string>();
  // Refused as not a directory because a file of ours stands where the runner has a folder.
  bool file_on_the_way = false;
};

// The session's whole decision on one change, free of I/O: what to answer or do, and what the
// book, the base and the left-out paths take from it (`take_action`).
struct ChangeAction {
  enum class Kind : std::uint8_t {
    Look,         // read this computer's copy of the path, then decide again with it
    Fail,         // the session fails: protocol, `code` holds the message
    LocalIo,      // the look failed on this computer: the session fails with its error
    Reject,       // answer "reject" with `code` and, when set, `current_sha256`
    Ack,          // answer "ack"
    MakeDir,      // create the directory, then ack
    Receive,      // receive into the path itself
    ReceiveCopy,  // receive into a free cloud conflict copy; none free: reject "path_invalid"
  };
  Kind kind = Kind::Ack;
  std::string code;
  std::optional<std::string> current_sha256;
  bool record_base = false;       // the base takes the change's digest
  std::string left_out;           // the reason the path is named as left out, when not empty
  bool unkept = false;            // a kept path taken after all: it counts as a file to receive
  friend bool operator==(const ChangeAction&, const ChangeAction&) = default;
};

// Without `local` the answer is Look whenever the path has to be looked at.
ChangeAction decide_change(const SessionBook& book, const SyncBase& base, const IncomingChange& change,
                           const zv_filter::Filter& filter, std::string_view device_id, const LocalView* local);

// The book's share of carrying out `action`: the base, the left-out paths and the counts.
void take_action(SessionBook& book, SyncBase& base, SyncSummary& summary, const IncomingChange& change,
                 const ChangeAction& action);

}  // namespace sync_engine
