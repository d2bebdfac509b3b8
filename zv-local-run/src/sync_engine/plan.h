// The decisions of one tier-A session, free of I/O: what each path needs against the sync
// base and both manifests, what is pushed now or later, what is expected from the runner,
// and when the session has nothing left to do.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "repo_layout.h"
#include "sync_engine/local_entry.h"
#include "sync_engine/run_types.h"

namespace sync_engine {

// Path → the digest both sides last agreed on. Live sync also keeps directories here, as "dir".
using SyncBase = std::map<std::string, ContentId, std::less<>>;

inline constexpr std::uint64_t kDefaultChunk = 1'048'576;
inline constexpr std::uint64_t kDefaultFileLimit = 104'857'600;

// One outgoing change, queued, deferred or awaiting the runner's answer.
struct Out {
  std::optional<ConflictInfo> conflict;  // the push of a conflict copy
  std::string path;
  std::string sha256;       // empty for a delete
  std::string base_sha256;  // the runner's digest this change replaces; empty when it has none
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t retries = 0;
  bool del = false;
};

struct RemoteEntry {
  ContentId sha256;  // "dir" for a directory
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mode;  // when the runner's entry states one
};

// The runner's listing by path, in byte order.
using RunnerManifest = std::map<std::string, RemoteEntry, std::less<>>;

struct Decision {
  enum class Kind : std::uint8_t { Same, Apply, Copy, Keep };
  Kind kind = Kind::Same;
  bool requires_confirm = false;  // Copy
  std::string digest;             // Keep: the local digest, empty when deleted here
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The three-way decision for one incoming version of a path.
Decision decide(const SyncBase& base, std::string_view path, const ContentId& incoming,
                const std::optional<std::string>& current, bool requires_confirm);

// The session's book of paths and transfers. Every operation is synchronous and touches
// only this record, the sync base and the run's summary.
struct SessionBook {
  Direction direction = Direction::Push;
  std::uint64_t file_limit = kDefaultFileLimit;

  LocalManifest local;
  RunnerManifest runner;
  std::set<std::string, std::less<>> runner_links;

  std::deque<Out> queue;
  std::unordered_map<std::string, Out> pending;
  std::map<std::string, Out, std::less<>> deferred;
  std::set<std::string, std::less<>> to_receive;
  std::set<std::string, std::less<>> kept;
  std::set<std::string, std::less<>> settled;
  // Paths of to_receive not settled yet: the end test asks after every step of the loop.
  std::size_t unsettled = 0;
  // Folders that both sides' entries together would make repositories: the entries that make
  // them so, and their config and hooks, are neither pulled nor pushed.
  zv_filter::RepoFolders repos;

  std::uint64_t id_counter = 0;
  Progress progress;
  bool local_sent = false;
  bool runner_complete = false;
  bool another_round = false;

  // Runs once both manifests are known; before that it does nothing. Returns whether it ran.
  bool plan(SyncBase& base, SyncSummary& summary);
  // Marks an answered incoming path; true when a file was counted done.
  bool settle(std::string_view path);
  // The runner's change of a path whose local change waits for it was refused (`code`, other
  // than "conflict"): the runner's version did not come here, not even as a copy, so ours must
  // not replace it. The waiting push is dropped and the path named as left out.
  void refused(std::string_view path, std::string_view code, SyncSummary& summary);
  // Nothing queued, pending, deferred or being received, and every expected path settled.
  bool finished(bool pulls_empty) const;
  // The runner refused one of our pushes.
  void on_rejected(Out out, std::string_view code, SyncSummary& summary);
  // The runner took one of our pushes: the base and the counts follow it.
  void on_acked(const Out& out, SyncBase& base, SyncSummary& summary);
  // "c1", "c2", ...
  std::string next_id();
  // Whether the version `sha256` of `path` already has a cloud conflict copy, here or in the
  // cloud copy: it gets no second one, and the runner's change of it is not waited for.
  bool has_copy(std::string_view path, std::string_view sha256) const;
};

}  // namespace sync_engine
