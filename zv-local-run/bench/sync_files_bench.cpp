// Many small files through a tier-A sync: a pull of 10,000 files of 4 KiB from the fake runner
// into an empty folder against `cp -a` of the tree followed by `sync -f`, and a push of the same
// files to a runner that compares them with the tree as they arrive and keeps none, against
// `tar -cf - tree | cat > /dev/null`.
// Medians of interleaved runs of the whole sync (scan, compare and transfer, with the fake
// runner's own work in the same process), each checked byte for byte; the goal is at most five
// times the baseline.
// Run by hand, not a test.
//
//   sync-files-bench [runs=3] [files=10000] [pull|push: that one alone, without the baselines]

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_runner.h"
#include "fake_server.h"
#include "process_cpu.h"
#include "rt/runtime.h"
#include "sync_engine/engine.h"
#include "temp_dir.h"
#include "test_remote.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timed {
  double wall = 0;
  double cpu = 0;
};

// `files` files of 4 KiB, a hundred to a folder, each of its own bytes.
void make_tree(const fs::path& at, int files) {
  std::string body(4096, '\0');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = at / fmt::format("d{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    for (std::size_t b = 0; b < body.size(); ++b) body[b] = static_cast<char>((i * 7919 + b * 31) & 0xff);
    std::ofstream(dir / fmt::format("f{:05}.bin", i), std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
}

std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().string().substr(root.string().size() + 1)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

Timed timed(const auto& work) {
  const auto start = Clock::now();
  const double cpu = testing_support::process_cpu_seconds();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), testing_support::process_cpu_seconds() - cpu};
}

Timed shell(const std::string& command) {
  Timed t;
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) fmt::print(stderr, "failed: {}\n", command);
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

using Expected = std::map<std::string, testing_support::RunnerScript::Expected>;

// One sync run of `direction` between `local` and `cloud`, timed from the start of the run to
// its end (the fake server and runner are set up before and stopped after); nothing when it
// failed. A push is compared by the runner with `expected` as it arrives, byte for byte, as a
// runner elsewhere takes it without this computer's disk or memory; `checked` gets what it
// found of each path.
std::optional<Timed> sync_run(sync_engine::Direction direction, const fs::path& local, const fs::path& cloud,
                              std::shared_ptr<const Expected> expected = nullptr,
                              std::map<std::string, bool>* checked = nullptr) {
  testing_support::FakeServer server;
  testing_support::FakeRunner runner(server, cloud);
  testing_support::RunnerScript script;
  script.expect_pushes = std::move(expected);
  runner.script(script);
  runner.start();
  auto options = sync_engine::SyncOptions::make("dev_bench", "sf_bench", direction);
  options.phase_timeout = std::chrono::minutes(10);
  options.idle_timeout = std::chrono::minutes(10);
  auto remote = std::make_shared<testing_support::TestRemote>(server.base_url() + "/ch");
  remote->auth = std::nullopt;
  auto engine = std::make_shared<sync_engine::SyncEngine>(local, options, remote);
  engine->resolver(std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt)));
  sync_engine::SyncBase base;
  std::optional<std::expected<sync_engine::SyncSummary, sync_engine::SyncError>> result;
  const Timed t = timed([&] { result = rt::block_on(engine->run(base)); });
  runner.stop();
  if (checked) *checked = runner.checked_pushes();
  if (!*result) {
    fmt::print(stderr, "sync failed: {}\n", result->error().reason());
    return std::nullopt;
  }
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10'000;
  const std::string only = argc > 3 ? argv[3] : "";
  rt::Runtime runtime;  // sized as the helper sizes it
  runtime.start();
  testing_support::TempDir tmp;
  const fs::path tree = tmp / "tree";
  make_tree(tree, files);
  const auto want = contents(tree);
  auto expected = std::make_shared<Expected>();
  for (const auto& [path, content] : want) expected->emplace(path, testing_support::RunnerScript::Expected{content, testing_support::sha256_of(content)});

  std::vector<double> pull, cp, push, tar, pull_cpu, push_cpu;
  for (int run = 0; run < runs; ++run) {
    const fs::path into = tmp / fmt::format("pulled{}", run);
    const fs::path copy = tmp / fmt::format("copied{}", run);
    const fs::path cloud = tmp / fmt::format("cloud{}", run);
    Timed p, c, s, t;
    if (only != "push") {
      fs::create_directories(into);
      auto run = sync_run(sync_engine::Direction::Pull, into, tree);
      if (!run) return 1;
      p = *run;
      if (contents(into) != want) {
        fmt::print(stderr, "the pulled tree differs from the cloud's\n");
        return 1;
      }
    }
    if (only.empty()) c = shell(fmt::format("cp -a '{}' '{}' && sync -f '{}'", tree.string(), copy.string(), copy.string()));
    if (only != "pull") {
      fs::create_directories(cloud);
      std::map<std::string, bool> checked;
      auto run = sync_run(sync_engine::Direction::Push, tree, cloud, expected, &checked);
      if (!run) return 1;
      s = *run;
      const bool all = checked.size() == want.size() &&
                       std::all_of(checked.begin(), checked.end(), [&](const auto& c) { return c.second && want.contains(c.first); });
      if (!all) {
        fmt::print(stderr, "the pushed tree differs from the local one\n");
        return 1;
      }
    }
    if (only.empty()) t = shell(fmt::format("cd '{}' && tar -cf - . | cat > /dev/null", tree.string()));
    // The trees stay until the end: on a file system without a journal, inodes freed a moment
    // ago are passed over one by one when new files are made, which would slow the next run's
    // pull and copy by what this one removed.
    pull.push_back(p.wall);
    pull_cpu.push_back(p.cpu);
    cp.push_back(c.wall);
    push.push_back(s.wall);
    push_cpu.push_back(s.cpu);
    tar.push_back(t.wall);
    fmt::print("run {}: pull {:.2f} s (CPU {:.2f} s), cp -a + sync -f {:.2f} s; push {:.2f} s (CPU {:.2f} s), tar | cat {:.2f} s\n",
               run + 1, p.wall, p.cpu, c.wall, s.wall, s.cpu, t.wall);
  }
  const double pull_ratio = median(pull) / median(cp);
  const double push_ratio = median(push) / median(tar);
  fmt::print("{} files of 4 KiB, medians of {} runs (CPU of both ends of the sync, this process)\n", files, runs);
  fmt::print("pull {:.2f} s (CPU {:.2f} s) against cp -a + sync -f {:.2f} s: {:.1f} times (goal at most 5)\n", median(pull),
             median(pull_cpu), median(cp), pull_ratio);
  fmt::print("push {:.2f} s (CPU {:.2f} s) against tar | cat {:.2f} s: {:.1f} times (goal at most 5)\n", median(push),
             median(push_cpu), median(tar), push_ratio);
  return pull_ratio <= 5 && push_ratio <= 5 ? 0 : 1;
}
