// What the desktop waits for while the helper works: helper.ping every 50 ms through the real
// binary, idle and then under each load in turn, with p50, p99 and max of the replies' latency.
//
// Loads: a tier-A push of many small files to the fake runner, a tier-A pull of all of them, a
// live folder of all of them under 10 local edits a second, a local run whose agent prints 500
// events a second (the stand-in claude) and 10 exec sessions running greps and image reads. The goals are a p99 of at most 20 ms and a max of at most 100 ms under
// each. Run by hand, not a test:
//
//   desktop-latency-bench [--files N=200000] [--seconds S=20] [--idle S=5] [--quick]
//                         [--loads push,pull,live,run,exec]
//
// --quick is 2,000 files, 5 s per timed load and 2 s idle. Everything lives below TMPDIR.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_desktop.h"
#include "eventually.h"
#include "fake_claude.h"
#include "fake_runner.h"
#include "png_header.h"
#include "temp_dir.h"

namespace {

using namespace bench;
using testing_support::FakeRunner;
using testing_support::FakeWsPeer;
using testing_support::RunnerScript;

constexpr double kGoalP99 = 20;
constexpr double kGoalMax = 100;
// A sync of many files, or a live folder's first look at them, may take this long.
constexpr auto kSyncLimit = 60min;

struct Args {
  int files = 200'000;
  std::chrono::seconds seconds{20};
  std::chrono::seconds idle{5};
  std::set<std::string> loads{"push", "pull", "live", "run", "exec"};
};

struct Measured {
  Stats idle, load;
  std::string what;  // what the load did, for its line
};

// The idle window, then `load` with the pinger running; `load` says what it did.
Measured measure(Desktop& d, const Args& args, const std::function<std::string()>& load) {
  Measured m;
  d.start_pinging();
  std::this_thread::sleep_for(args.idle);  // the idle window is a span of time, not a wait for an event
  m.idle = d.stop_pinging();
  d.start_pinging();
  try {
    m.what = load();
  } catch (...) {
    d.stop_pinging();
    throw;
  }
  m.load = d.stop_pinging();
  return m;
}

std::string seconds_since(Clock::time_point t) { return fmt::format("{:.1f} s", ms_since(t) / 1000); }

// One tier-A run of the desktop's `method` ("sync.push" or "sync.pull") between `local` and the
// runner's `cloud`.
Measured tier_a_load(const fs::path& tmp, const std::string& method, const fs::path& local, const fs::path& cloud,
                     const RunnerScript& script, const Args& args) {
  FakeServer server;
  serve_sync(server, false);
  FakeRunner runner(server, cloud);
  runner.script(script);
  runner.start();
  Desktop d(tmp, {});
  d.init(tmp / (method + "-data"), server.base_url());
  authorize(d, local);
  auto m = measure(d, args, [&] {
    const auto began = Clock::now();
    const std::string reply = d.call(method, R"({"sync_folder_id":"f1"})", kSyncLimit);
    if (!reply.starts_with(R"({"result":{"result":{"path":"tier_a")")) throw std::runtime_error(method + ": " + reply.substr(0, 500));
    const double pushed = static_cast<double>(runner.pushed_bytes()) / (1 << 20);
    return "done in " + seconds_since(began) + (pushed > 0 ? fmt::format(", {:.1f} MiB pushed", pushed) : "");
  });
  runner.stop();
  return m;
}

// A live folder, once synced, under 10 edits a second of its files for the window; the runner
// takes each edit into the cloud folder.
Measured live_load(const fs::path& tmp, const fs::path& local, const fs::path& cloud, const Args& args) {
  FakeServer server;
  serve_sync(server, true);
  FakeRunner runner(server, cloud);
  RunnerScript s;
  s.live = true;
  s.welcome = R"({"type":"welcome","capabilities":["cursor","delete","move","peek"]})";
  for (int i = 0; i < 3; ++i) runner.script(s);  // a reconnect or two stay live
  runner.start();
  Desktop d(tmp, {});
  d.init(tmp / "live-data", server.base_url());
  const auto began = Clock::now();
  authorize(d, local);
  auto synced = [&] { return d.call("sync.live_status").find(R"("state":"synced")") != std::string::npos; };
  while (!synced()) {
    if (Clock::now() - began > kSyncLimit) throw std::runtime_error("the live folder never settled: " + d.call("sync.live_status"));
    std::this_thread::sleep_for(500ms);  // a poll, as the desktop's view does
  }
  const std::string settled = seconds_since(began);
  auto m = measure(d, args, [&] {
    std::mt19937 pick(7);
    const auto until = Clock::now() + args.seconds;
    int edits = 0;
    fs::path last;
    std::string content;
    for (auto next = Clock::now(); next < until; next += 100ms) {
      std::this_thread::sleep_until(next);
      last = file_of(static_cast<int>(pick() % static_cast<unsigned>(args.files)));
      content = fmt::format("edited {}\n", ++edits);
      std::ofstream(local / last, std::ios::trunc) << content;
    }
    const auto made = Clock::now();
    const bool arrived = testing_support::eventually([&] { return testing_support::read_file(cloud / last) == content; }, 60s);
    return fmt::format("{} edits, after a first look that settled in {}; the last {} the cloud {}", edits, settled,
                       arrived ? "reached" : "had not reached", arrived ? "after " + seconds_since(made) : "in 60 s");
  });
  runner.stop();
  return m;
}

// A local run whose agent prints 500 assistant messages a second for the window.
Measured run_load(const fs::path& tmp, const Args& args) {
  const fs::path dir = tmp / "run";
  testing_support::write_fake_claude(dir / "bin");
  fs::create_directories(dir / "home");
  const int events = 500 * static_cast<int>(args.seconds.count());
  std::ofstream(dir / "scenario")
      << R"({"until":"\"type\":\"user\""})" "\n"
      << R"({"paced":{"type":"assistant","message":{"content":[{"type":"text","text":"a line of the agent's answer"}]}},"count":)"
      << events << R"(,"per_second":500})" "\n"
      << R"({"out":{"type":"result","subtype":"success","result":"ok"}})" "\n"
      << R"({"eof":true})" "\n";
  FakeServer server;
  server.on("POST", "/v1/devices", Reply::json(201, testing_support::kDevice));
  server.on("GET", "/v1/sessions/S1", Reply::json(200, R"({"id":"S1","control_side":"local","control_epoch":3})"));
  server.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-1","control_epoch":3})"));
  server.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  Desktop d(dir, {{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                  {"HOME", (dir / "home").string()},
                  {"FAKE_CLAUDE_SCENARIO", (dir / "scenario").string()}});
  d.init(dir / "data", server.base_url());
  auto ws = server.next_ws(20s);
  if (!ws || !ws->next(10s)) throw std::runtime_error("no forward connection\n" + d.log_tail());
  ws->send_text(R"({"type":"connected","data":{"heartbeat_interval_ms":500}})");
  // The forward connection's pings and the like are read so that it never waits on this end.
  std::jthread drain([ws](std::stop_token stop) {
    while (!stop.stop_requested()) ws->next(100ms);
  });
  Measured m = measure(d, args, [&] {
    const std::string reply = d.call("local_run.start", R"({"session_id":"S1","harness":"claude_code","model":"",)"
                                                        R"("initial_message":{"clientMsgId":"m1","session_id":"S1","text":"go"}})");
    if (!reply.starts_with(R"({"result":{"run_id":"r-1")")) throw std::runtime_error("local_run.start: " + reply);
    std::this_thread::sleep_for(args.seconds);  // the agent prints on its own schedule meanwhile
    std::size_t posts = 0, uploaded = 0;
    for (const auto& r : server.requests()) {
      if (r.path() != "/v1/sessions/S1/local-events") continue;
      ++posts;
      for (auto at = r.body.find(R"("local_seq":)"); at != std::string::npos; at = r.body.find(R"("local_seq":)", at + 1)) ++uploaded;
    }
    return fmt::format("{} events printed, {} uploaded in {} posts by the window's end", events, uploaded, posts);
  });
  d.call("local_run.stop", R"({"session_id":"S1"})");
  return m;
}

// Ten cloud sessions s1..s10 with their tools here, each sending one request after another
// on its exec channel for the window: greps over a tree of small files and reads of a PNG that
// is decoded and scaled down, in turn.
Measured exec_load(const fs::path& tmp, const Args& args) {
  constexpr int kSessions = 10;
  const fs::path home = tmp / "exec" / "home";
  const fs::path work = home / "work";
  make_tree(work / "src", std::min(args.files, 2'000));
  // Past what travels as it is, so each read decodes and scales it.
  const std::string png = testing_support::png_flat(3000, 2000, 0x3366CCFFu, 5'300'000);
  std::ofstream(work / "photo.png", std::ios::binary).write(png.data(), static_cast<std::streamsize>(png.size()));
  FakeServer server;
  testing_support::serve_registered_machine(server);
  server.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  for (int k = 1; k <= kSessions; ++k) {
    const std::string id = "s" + std::to_string(k);
    server.on("GET", "/v1/sessions/" + id,
              Reply::json(200, R"({"session":{"id":")" + id +
                                   R"(","project_id":"p1","state":"running","tool_exec_site":"local_device","exec_device_id":"d1"}})"));
    server.on("POST", "/v1/sessions/" + id + "/local-exec:channel",
              Reply::json(200, R"({"channel_url":")" + server.ws_url("/exec/" + id) + R"(","ticket":"tk-)" + id + "\"}"));
  }
  Desktop d(tmp / "exec", {{"HOME", home.string()}, {"SHELL", "/bin/sh"}});
  d.init(tmp / "exec" / "data", server.base_url());
  if (!d.call("devices.register", "{}").starts_with(R"({"result":{"device_id":"d1")")) throw std::runtime_error("devices.register");
  if (!d.call("local_exec.set_workdir", R"({"project_id":"p1","path":")" + work.string() + "\"}").starts_with(R"({"result":)")) {
    throw std::runtime_error("local_exec.set_workdir");
  }
  std::vector<std::shared_ptr<FakeWsPeer>> peers;
  for (int k = 1; k <= kSessions; ++k) {
    const std::string reply = d.call("local_exec.start", R"({"session_id":"s)" + std::to_string(k) + "\"}");
    if (!reply.starts_with(R"({"result":)")) throw std::runtime_error("local_exec.start: " + reply);
  }
  while (peers.size() < kSessions) {
    auto next = server.next_ws(20s);
    if (!next) throw std::runtime_error(fmt::format("{} exec channels of {} opened\n{}", peers.size(), kSessions, d.log_tail()));
    if (!next->next(10s) || !next->next(10s)) throw std::runtime_error("no ticket and hello on an exec channel");
    next->send_text(R"({"type":"welcome"})");
    peers.push_back(next);
  }
  auto m = measure(d, args, [&] {
    std::atomic<int> greps{0}, images{0}, failed{0};
    const auto until = Clock::now() + args.seconds;
    std::vector<std::thread> sessions;
    for (std::size_t k = 0; k < peers.size(); ++k) {
      sessions.emplace_back([&, k] {
        FakeWsPeer& peer = *peers[k];
        for (int n = 0; Clock::now() < until; ++n) {
          const bool grep = (n + static_cast<int>(k)) % 2 == 0;
          const std::string rid = fmt::format("q{}", n);
          peer.send_text(R"({"type":"request","request_id":")" + rid + (grep ? R"(","op":"grep","args":{"pattern":"needle [0-9]+7\\b"}})"
                                                                             : R"(","op":"read","args":{"file_path":"photo.png"}})"));
          for (;;) {
            auto msg = peer.next(60s);
            if (!msg || msg->kind != FakeWsPeer::Message::Text) {
              ++failed;  // no answer, or the channel closed
              return;
            }
            if (msg->data.find(R"("type":"result")") == std::string::npos ||
                msg->data.find(R"("request_id":")" + rid + "\"") == std::string::npos) {
              continue;
            }
            (msg->data.find(R"("ok":true)") != std::string::npos ? (grep ? greps : images) : failed)++;
            break;
          }
        }
      });
    }
    for (auto& t : sessions) t.join();
    return fmt::format("{} greps and {} image reads, {} failed", greps.load(), images.load(), failed.load());
  });
  return m;
}

std::string figures(const Stats& s) { return fmt::format("p50 {:.1f} p99 {:.1f} max {:.1f} ms", s.p50, s.p99, s.max); }

bool met(const Stats& s) { return s.lost == 0 && s.p99 <= kGoalP99 && s.max <= kGoalMax; }

void print_line(const std::string& name, const Measured& m) {
  fmt::print("{:<6} idle {} | load {} ({} pings, {} lost) | goal p99 <= {:.0f}, max <= {:.0f}: {} | {}\n", name,
             figures(m.idle), figures(m.load), m.load.pings, m.load.lost, kGoalP99, kGoalMax, met(m.load) ? "met" : "missed", m.what);
  std::fflush(stdout);
}


Args parse(int argc, char** argv) {
  Args a;
  each_argument(argc, argv, [&](const std::string& arg, const auto& value) {
    if (arg == "--files") {
      a.files = std::max(100, std::stoi(value()));
    } else if (arg == "--seconds") {
      a.seconds = std::chrono::seconds(std::max(1, std::stoi(value())));
    } else if (arg == "--idle") {
      a.idle = std::chrono::seconds(std::max(1, std::stoi(value())));
    } else if (arg == "--quick") {
      a.files = 2'000;
      a.seconds = 5s;
      a.idle = 2s;
    } else if (arg == "--loads") {
      a.loads = comma_list(value());
    } else {
      return false;
    }
    return true;
  });
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = bench_args<Args>(
      argc, argv, parse, "desktop-latency-bench [--files N] [--seconds S] [--idle S] [--quick] [--loads push,pull,live,run,exec]");
  if (!parsed) return 2;
  const Args& args = *parsed;
  testing_support::TempDir tmp;
  remove_when_gone(tmp.path());
  const fs::path tree = tmp / "tree";
  const bool sync = args.loads.count("push") || args.loads.count("pull") || args.loads.count("live");
  if (sync) {
    const auto began = Clock::now();
    make_tree(tree, args.files);
    fmt::print("{} files of about 900 bytes made in {}; helper.ping every {} ms\n", args.files, seconds_since(began), kPingEvery.count());
  }
  bool all_met = true;
  const auto run = [&](const std::string& name, const std::function<Measured()>& load) {
    if (!args.loads.count(name)) return;
    try {
      const Measured m = load();
      print_line(name, m);
      all_met = all_met && met(m.load);
    } catch (const std::exception& e) {
      fmt::print("{:<6} failed: {}\n", name, e.what());
      std::fflush(stdout);
      all_met = false;
    }
  };
  run("push", [&] {
    // The runner takes each file and keeps none, as a runner elsewhere takes it without this
    // computer's disk.
    RunnerScript s;
    s.sink_pushes = true;
    fs::create_directories(tmp / "push-cloud");
    return tier_a_load(tmp.path(), "sync.push", tree, tmp / "push-cloud", s, args);
  });
  run("pull", [&] {
    // Into an empty folder, from a cloud folder of links to the tree's files.
    link_tree(tree, tmp / "pull-cloud", args.files);
    fs::create_directories(tmp / "pulled");
    Measured m = tier_a_load(tmp.path(), "sync.pull", tmp / "pulled", tmp / "pull-cloud", RunnerScript{}, args);
    m.what = fmt::format("{} files; {}", args.files, m.what);
    return m;
  });
  run("live", [&] {
    // The tree, against a cloud folder that starts empty (its first look pushes every file).
    fs::create_directories(tmp / "live-cloud");
    return live_load(tmp.path(), tree, tmp / "live-cloud", args);
  });
  run("run", [&] { return run_load(tmp.path(), args); });
  run("exec", [&] { return exec_load(tmp.path(), args); });
  return all_met ? 0 : 1;
}
