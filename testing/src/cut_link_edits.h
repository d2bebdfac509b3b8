// Edits on both sides of a synced folder while the fake runner cuts the link during transfers:
// five agreed files, six new versions (two written just as a link is cut), and the scripts of
// the two cut sessions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_runner.h"
#include "temp_dir.h"

namespace testing_support {

class CutLinkEdits {
 public:
  CutLinkEdits(std::filesystem::path local, std::filesystem::path cloud) : local_(std::move(local)), cloud_(std::move(cloud)) {
    edits_ = {body("local f0"), body("local f1"), body("cloud f1"), body("cloud f2"),
              body("local f3 during transfer"), body("cloud f4 during transfer")};
  }

  // Writes f0.txt … f4.txt alike on both sides; their digests, which both sides agree on.
  std::map<std::string, std::string> write_agreed() const {
    std::map<std::string, std::string> agreed;
    for (int i = 0; i < 5; ++i) {
      const std::string p = "f" + std::to_string(i) + ".txt";
      write_file(local_ / p, body("base" + p));
      write_file(cloud_ / p, body("base" + p));
      agreed[p] = sha256_of(body("base" + p));
    }
    return agreed;
  }
  // The edits made before the cut sessions: f0 and f1 here, f1 and f2 in the cloud.
  void edit_cloud() const {
    write_file(cloud_ / "f1.txt", edits_[2]);
    write_file(cloud_ / "f2.txt", edits_[3]);
  }
  void edit_local() const {
    write_file(local_ / "f0.txt", edits_[0]);
    write_file(local_ / "f1.txt", edits_[1]);
  }
  // A session cut while a cloud file comes down (f3 edited here and f4 in the cloud just
  // then), then one cut while a local file goes up; both speak as `live` otherwise. The
  // scripts refer to this object, which must outlive them.
  std::vector<RunnerScript> cut_sessions(const RunnerScript& live) const {
    RunnerScript pull_cut = live;
    pull_cut.cut_pull_after = 100'000;
    pull_cut.at_cut = [this] {
      write_file(local_ / "f3.txt", edits_[4]);
      write_file(cloud_ / "f4.txt", edits_[5]);
    };
    RunnerScript push_cut = live;
    push_cut.cut_push_after = 300'000;
    return {pull_cut, push_cut};
  }
  // The edits not yet found on a side, for failure messages; empty when all are everywhere.
  std::string missing() const {
    std::string out;
    auto here = file_contents(local_);
    auto there = file_contents(cloud_);
    for (std::size_t i = 0; i < edits_.size(); ++i) {
      if (!here.contains(edits_[i])) out += " edit " + std::to_string(i) + " not here;";
      if (!there.contains(edits_[i])) out += " edit " + std::to_string(i) + " not in the cloud;";
    }
    return out;
  }

 private:
  static std::string body(const std::string& tag) {
    return tag + std::string(200'000, static_cast<char>('a' + tag.size() % 20));
  }

  std::filesystem::path local_, cloud_;
  std::vector<std::string> edits_;
};

}  // namespace testing_support
