// The answer of a one-shot sync of one folder, with the paths its runs left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/value.h"
#include "sync/skip_set.h"

namespace sync_live {

// A path a run left out and why ("too_large", "mode_differs", a refusal code, ...).
struct LeftOutPath {
  std::string path;
  std::string reason;
};

struct OnceResult {
  static constexpr std::size_t kNamedPaths = 10;

  std::string path;  // how the folder was brought in step: "tier_a", "live" or "reconnect"
  bool up_to_date = false;
  std::uint64_t files_pushed = 0;
  std::uint64_t files_pulled = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t files_failed = 0;
  std::vector<LeftOutPath> left_out;  // the first ten, in path order
  std::uint64_t left_out_count = 0;   // all of them

  // Adds a run's left-out paths: names them while fewer than ten are named, counts them all.
  void add_left_out(const sync_skipped::SkipSet& set);
  // Adds another run's counts and left-out paths (a retry's total).
  void add(const OnceResult& other);

  // "path", "up_to_date", "files_pushed", "files_pulled", "conflicts", "files_failed",
  // "left_out" ([{"path", "reason"}]), "left_out_count".
  json::Value serialize() const;
};

}  // namespace sync_live
