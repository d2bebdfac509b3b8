// What the helper keeps resident across one-shot syncs: the real binary against the fake runner,
// its /proc status read between runs, with the goals beside the figures.
//
// (a) identical no-op "sync.now" runs of one tree: resident memory after the fifth run and after
//     the last (goal: the last within 16 MiB of the fifth);
// (b) a no-op sync of a larger tree, on a helper of its own: the peak during it per file (goal: at
//     most 1 KiB) and the resident memory once it is idle again against its start (goal: within
//     64 MiB). The first run records the agreed base; the second, measured, finds nothing to do.
//
// The cloud folder is hard links to the local tree, so both sides agree from the start. Run by
// hand, not a test:
//
//   sync-memory-bench [--files N=20000] [--runs R=90] [--peak-files M=200000] [--parts a,b] [--quick]
//
// --quick is 5,000 files for 20 runs and 20,000 files for the peak. Everything lives below TMPDIR.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_desktop.h"
#include "fake_runner.h"
#include "resident_memory.h"
#include "temp_dir.h"

namespace {

using namespace bench;
using testing_support::FakeRunner;

constexpr double kGoalGrowthMiB = 16;
constexpr double kGoalPerFileBytes = 1024;
constexpr double kGoalIdleMiB = 64;
constexpr auto kSyncLimit = 60min;
// How long the helper is given to settle after a run before its idle size is read.
constexpr auto kSettle = 3s;

struct Args {
  int files = 20'000;
  int runs = 90;
  int peak_files = 200'000;
  std::set<std::string> parts{"a", "b"};
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A helper with folder f1 authorised at `local`, whose cloud copy is `cloud`.
struct Rig {
  FakeServer server;
  FakeRunner runner;
  Desktop desktop;

  Rig(const fs::path& dir, const fs::path& local, const fs::path& cloud)
      : runner(server, cloud), desktop((fs::create_directories(dir), dir), {}) {
    serve_sync(server, false);
    runner.start();
    desktop.init(dir / "data", server.base_url());
    authorize(desktop, local);
  }
  ~Rig() { runner.stop(); }

  void sync_now() {
    const std::string reply = desktop.call("sync.now", R"({"sync_folder_id":"f1"})", kSyncLimit);
    if (!reply.starts_with(R"({"result":{"result":{"path":"tier_a")") || reply.find(R"("files_pushed":0,"files_pulled":0)") == std::string::npos) {
      throw std::runtime_error("sync.now: " + reply.substr(0, 500) + "\n" + desktop.log_tail());
    }
  }
  long rss() const { return testing_support::resident_kib(desktop.pid()); }
  long peak() const { return testing_support::peak_kib(desktop.pid()); }
};

// `files` files below `tmp/name`, and their cloud copy of links.
void make_pair(const fs::path& tmp, const std::string& name, int files) {
  const auto began = Clock::now();
  make_tree(tmp / name / "local", files);
  link_tree(tmp / name / "local", tmp / name / "cloud", files);
  fmt::print("{}: {} files of about 900 bytes made in {:.1f} s\n", name, files, ms_since(began) / 1000);
  std::fflush(stdout);
}

bool growth(const fs::path& tmp, const Args& args) {
  make_pair(tmp, "runs", args.files);
  Rig rig(tmp / "runs" / "helper", tmp / "runs" / "local", tmp / "runs" / "cloud");
  const long start = rig.rss();
  long fifth = 0;
  const auto began = Clock::now();
  for (int i = 1; i <= args.runs; ++i) {
    rig.sync_now();
    if (i == std::min(5, args.runs)) fifth = rig.rss();
    if (i % 10 == 0 || i == args.runs) {
      fmt::print("  after run {:>3}: {:.1f} MiB resident\n", i, mib(rig.rss()));
      std::fflush(stdout);
    }
  }
  const long last = rig.rss();
  const double grown = mib(last - fifth);
  const bool met = grown <= kGoalGrowthMiB;
  fmt::print("(a) {} no-op runs of {} files in {:.1f} s: resident {:.1f} MiB at start, {:.1f} after run 5, {:.1f} after run {}: "
             "{:+.1f} MiB | goal <= {:.0f}: {}\n",
             args.runs, args.files, ms_since(began) / 1000, mib(start), mib(fifth), mib(last), args.runs, grown, kGoalGrowthMiB,
             met ? "met" : "missed");
  return met;
}

bool per_file(const fs::path& tmp, const Args& args) {
  make_pair(tmp, "peak", args.peak_files);
  Rig rig(tmp / "peak" / "helper", tmp / "peak" / "local", tmp / "peak" / "cloud");
  const long start = rig.rss();
  testing_support::reset_peak(rig.desktop.pid());
  auto t = Clock::now();
  rig.sync_now();
  const long first_peak = rig.peak();
  const double first_s = ms_since(t) / 1000;
  std::this_thread::sleep_for(kSettle);  // a span of idle time, not a wait for an event
  const long before = rig.rss();
  testing_support::reset_peak(rig.desktop.pid());
  t = Clock::now();
  rig.sync_now();
  const long peak = rig.peak();
  const double second_s = ms_since(t) / 1000;
  std::this_thread::sleep_for(kSettle);
  const long idle = rig.rss();
  const double n = args.peak_files;
  const double bytes_per_file = static_cast<double>(peak) * 1024 / n;
  const bool met_peak = bytes_per_file <= kGoalPerFileBytes;
  const bool met_idle = mib(idle - start) <= kGoalIdleMiB;
  fmt::print("(b) {} files: resident {:.1f} MiB at start; first run (base recorded) in {:.1f} s, peak {:.1f} MiB; "
             "idle {:.1f} MiB before the second\n",
             args.peak_files, mib(start), first_s, mib(first_peak), mib(before));
  fmt::print("    no-op run in {:.1f} s: peak {:.1f} MiB, {:.0f} bytes a file ({:.0f} above the start) | goal <= {:.0f}: {}\n",
             second_s, mib(peak), bytes_per_file, static_cast<double>(peak - start) * 1024 / n, kGoalPerFileBytes,
             met_peak ? "met" : "missed");
  fmt::print("    idle after it: {:.1f} MiB, {:+.1f} MiB against the start | goal <= {:.0f}: {}\n", mib(idle), mib(idle - start),
             kGoalIdleMiB, met_idle ? "met" : "missed");
  return met_peak && met_idle;
}

Args parse(int argc, char** argv) {
  Args a;
  each_argument(argc, argv, [&](const std::string& arg, const auto& value) {
    if (arg == "--files") {
      a.files = std::max(100, std::stoi(value()));
    } else if (arg == "--runs") {
      a.runs = std::max(1, std::stoi(value()));
    } else if (arg == "--peak-files") {
      a.peak_files = std::max(100, std::stoi(value()));
    } else if (arg == "--quick") {
      a.files = 5'000;
      a.runs = 20;
      a.peak_files = 20'000;
    } else if (arg == "--parts") {
      a.parts = comma_list(value());
    } else {
      return false;
    }
    return true;
  });
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = bench_args<Args>(argc, argv, parse, "sync-memory-bench [--files N] [--runs R] [--peak-files M] [--parts a,b] [--quick]");
  if (!parsed) return 2;
  const Args& args = *parsed;
  testing_support::TempDir tmp;
  remove_when_gone(tmp.path());
  bool all_met = true;
  const auto run = [&](const std::string& name, bool (*part)(const fs::path&, const Args&)) {
    if (!args.parts.count(name)) return;
    try {
      all_met = part(tmp.path(), args) && all_met;
    } catch (const std::exception& e) {
      fmt::print("({}) failed: {}\n", name, e.what());
      all_met = false;
    }
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(tmp / (name == "a" ? "runs" : "peak"), ec);
  };
  run("a", growth);
  run("b", per_file);
  return all_met ? 0 : 1;
}
