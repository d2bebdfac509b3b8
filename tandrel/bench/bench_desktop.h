// The desktop's side of one helper for the benches that drive the real binary: requests and
// replies through its pipes, a pinger, and the fake server's answers for a synced folder.
#pragma once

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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_paths.h"
#include "fake_server.h"
#include "helper_process.h"
#include "registered_machine.h"

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakeServer;
using testing_support::Reply;

inline constexpr auto kPingEvery = 50ms;
// A ping still unanswered this long after its window ends counts as lost (and as at least this).
inline constexpr auto kPingGrace = 5s;

struct Stats {
  std::size_t pings = 0;
  std::size_t lost = 0;
  double p50 = 0, p99 = 0, max = 0;  // ms
};

inline Stats stats_of(std::vector<double> ms, std::size_t lost) {
  Stats s;
  s.pings = ms.size() + lost;
  s.lost = lost;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = ms.back();
  return s;
}

inline double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The desktop's side of one helper: numbered requests, replies matched by id on a reader thread
// of their own (so that a reply is stamped when it arrives, whatever the bench does meanwhile),
// notifications read and dropped, and a pinger that runs in measured windows.
class Desktop {
 public:
  Desktop(const fs::path& dir, std::map<std::string, std::string> env) : err_log_(dir / "helper.stderr") {
    env.emplace("ZV_DEVICE_MUX", "off");
    std::vector<std::string> unset{"TANDREL_LOG", "ANTHROPIC_API_KEY"};
    for (const char* name : {"ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY", "all_proxy", "https_proxy",
                             "http_proxy", "no_proxy"}) {
      unset.push_back(name);
    }
    // The helper's log goes to a file: a pipe nobody drains while a load runs would stop it at
    // its next log line, a cost of the bench, not of the helper.
    testing_support::HelperProcess::Options o{"/bin/sh", std::move(env), std::move(unset),
                                              {"-c", R"(exec "$0" 2>>"$1")", testing_support::beside_test_binary("tandrel"),
                                               err_log_.string()}};
    h_ = std::make_unique<testing_support::HelperProcess>(std::move(o));
    reader_ = std::thread([this] { read_loop(); });
  }
  ~Desktop() {
    stop_pinging();
    {
      std::lock_guard lock(write_m_);
      h_->close_stdin();
    }
    h_->wait(5s);
    done_ = true;
    reader_.join();
  }

  int send(const std::string& method, const std::string& params = "") {
    int id = next_id_++;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) line += R"(,"params":)" + params;
    write(line + "}\n");
    return id;
  }
  // The reply without its id ({"result": …} or {"error": …}); "no reply" after `limit` or once
  // the helper is gone.
  std::string wait(int id, std::chrono::milliseconds limit = 60s) {
    const auto until = Clock::now() + limit;
    std::unique_lock lock(m_);
    while (!replies_.count(id)) {
      if (Clock::now() >= until || testing_support::process_gone(std::to_string(h_->pid()))) {
        return "no reply to request " + std::to_string(id) + "\n" + log_tail();
      }
      cv_.wait_for(lock, 1s, [&] { return replies_.count(id) > 0; });
    }
    std::string r = std::move(replies_[id]);
    replies_.erase(id);
    return r;
  }
  pid_t pid() const { return h_->pid(); }
  std::string call(const std::string& method, const std::string& params = "", std::chrono::milliseconds limit = 60s) {
    return wait(send(method, params), limit);
  }

  void init(const fs::path& data, const std::string& base) {
    expect_ok(call("helper.init", R"({"data_dir":")" + data.string() +
                                      R"(","client_device_id":"cd-1","device_name":"Box","platform":"linux",)"
                                      R"("client_version":"1.2.3","legacy_data_dirs":[],"zorvick_base":")" + base + "\"}"),
              "helper.init");
    const auto far = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()) + 1h;
    expect_ok(call("auth.set", R"({"access_token":"tok","expires_at":)" + std::to_string(far.count()) + R"(,"user_id":"u1"})"),
              "auth.set");
  }

  // Pings every 50 ms on a fixed schedule (a reply that comes late holds back no ping) until
  // stop_pinging(), which gives their latencies.
  void start_pinging() {
    {
      std::lock_guard lock(m_);
      latencies_.clear();
      sent_.clear();
    }
    pinging_ = true;
    pinger_ = std::thread([this] {
      auto next = Clock::now();
      while (pinging_) {
        int id = kPingIds + pings_++;
        {
          std::lock_guard lock(m_);
          sent_[id] = Clock::now();
        }
        try {
          write(R"({"id":)" + std::to_string(id) + R"(,"method":"helper.ping"})" + "\n");
        } catch (const std::exception&) {
          return;  // the helper has gone; what was sent counts as lost
        }
        next += kPingEvery;
        std::unique_lock lock(m_);
        cv_.wait_until(lock, next, [&] { return !pinging_; });
      }
    });
  }
  Stats stop_pinging() {
    if (!pinger_.joinable()) return {};
    {
      std::lock_guard lock(m_);
      pinging_ = false;
    }
    cv_.notify_all();
    pinger_.join();
    std::unique_lock lock(m_);
    cv_.wait_for(lock, kPingGrace, [&] { return sent_.empty(); });
    const std::size_t lost = sent_.size();
    // A lost ping waited at least this long: the max says so rather than leaving it out.
    for (const auto& [id, at] : sent_) latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    sent_.clear();
    return stats_of(latencies_, lost);
  }

  // The last lines of the helper's log, for a failure's message.
  std::string log_tail() const {
    std::ifstream in(err_log_);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
  }

 private:
  static constexpr int kPingIds = 1'000'000'000;

  void expect_ok(const std::string& reply, const char* what) {
    if (!reply.starts_with(R"({"result":)")) throw std::runtime_error(std::string(what) + ": " + reply + "\n" + log_tail());
  }
  void write(const std::string& bytes) {
    std::lock_guard lock(write_m_);
    h_->write(bytes);
  }
  void read_loop() {
    while (!done_) {
      auto line = h_->read_line(100ms);
      if (!line) {
        // A timeout, or the end of output: then the helper has gone, and waits see that.
        if (testing_support::process_gone(std::to_string(h_->pid()))) return;
        continue;
      }
      if (!line->starts_with(R"({"id":)")) continue;  // a notification
      char* end = nullptr;
      const long id = std::strtol(line->c_str() + 6, &end, 10);
      if (end == line->c_str() + 6 || *end != ',') continue;
      const auto now = Clock::now();
      {
        std::lock_guard lock(m_);
        if (id >= kPingIds) {
          if (auto it = sent_.find(static_cast<int>(id)); it != sent_.end()) {
            latencies_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            sent_.erase(it);
          }
        } else {
          replies_[static_cast<int>(id)] = "{" + line->substr(static_cast<std::size_t>(end + 1 - line->c_str()));
        }
      }
      cv_.notify_all();
    }
  }

  fs::path err_log_;
  std::unique_ptr<testing_support::HelperProcess> h_;
  std::mutex write_m_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<int, std::string> replies_;
  std::map<int, Clock::time_point> sent_;
  std::vector<double> latencies_;
  std::atomic<bool> done_{false};
  std::atomic<bool> pinging_{false};
  std::atomic<int> next_id_{1};
  int pings_ = 0;
  std::thread pinger_;
  std::thread reader_;
};

// The path of the tree's `i`th file: a hundred to a folder.
inline fs::path file_of(int i) { return fs::path(fmt::format("d{:04}", i / 100)) / fmt::format("f{:06}.txt", i); }

// `files` small files of their own bytes: source-like text lines, about 900 bytes of them, so
// that a grep has lines to read.
inline void make_tree(const fs::path& at, int files) {
  std::string body;
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) fs::create_directories(at / file_of(i).parent_path());
    body.clear();
    for (int l = 0; l < 16; ++l) body += fmt::format("let value_{}_{} = compute({}, \"needle {}\");\n", i, l, l * 31 + i, i * 16 + l);
    std::ofstream(at / file_of(i), std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
}

// The first `files` files of a tree made by make_tree, linked (not copied) into `to`.
inline void link_tree(const fs::path& from, const fs::path& to, int files) {
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) fs::create_directories(to / file_of(i).parent_path());
    fs::create_hard_link(from / file_of(i), to / file_of(i));
  }
}

inline std::string folder_row() {
  return R"({"sync_folder_id":"f1","device_id":"d1","project_id":"p1","status":"active","user_excludes":[]})";
}

// The server's side of a registered computer with folder f1, its file channel served by the
// fake runner; the forward connection is refused, so every WebSocket is the runner's.
inline void serve_sync(FakeServer& server, bool live) {
  server.on("GET", "/v1/ws", Reply::json(404, R"({"code":"NOT_FOUND"})"));
  server.on("POST", "/v1/devices", Reply::json(201, testing_support::kDevice));
  server.on("PATCH", "/v1/sync/folders/f1", Reply::json(200, folder_row()));
  server.on("GET", "/v1/sync/folders", Reply::json(200, R"({"folders":[)" + folder_row() + "]}"));
  server.on("POST", "/v1/sync/folders", Reply::json(201, folder_row()));
  server.on("POST", "/v1/sync/folders/f1/channel",
            Reply::json(200, R"({"channel_url":"/ch","ticket":"tk","filter_rules_version":"2"})"));
  server.on("GET", "/v1/sync/settings", Reply::json(200, std::string(R"({"effective_mode":")") + (live ? "auto" : "manual") + "\"}"));
}

inline void authorize(Desktop& d, const fs::path& folder) {
  const std::string reply =
      d.call("sync.authorize_folder", R"({"project_id":"p1","path":")" + folder.string() + R"(","origin":"settings"})");
  if (!reply.starts_with(R"({"result":{"folder":{"syncFolderId":"f1")")) throw std::runtime_error("sync.authorize_folder: " + reply);
}

// A run stopped half way (Ctrl-C) leaves no trees behind: a process of its own, started before
// any thread, waits until this one has gone and removes the folder if it is still there.
inline void remove_when_gone(const fs::path& folder) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);  // the terminal's Ctrl-C reaches the whole group
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::_Exit(0);
  }
  ::close(fds[0]);  // the write end stays open, unused, until this process ends
}

// The names of a comma-separated list ("push,pull").
inline std::set<std::string> comma_list(const std::string& text) {
  std::set<std::string> names;
  std::stringstream in(text);
  for (std::string n; std::getline(in, n, ',');) names.insert(n);
  return names;
}

// Hands each argument to `on` with a reader of the value after it; `on` says whether it knew
// the argument.
template <class On>
void each_argument(int argc, char** argv, On on) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (!on(arg, value)) throw std::runtime_error("unknown argument " + arg);
  }
}

// The arguments as `parse` reads them; nothing, after the reason and `usage` went to standard
// error, when it throws. A write to a helper that has gone then fails instead of ending the
// bench (a handler, unlike an ignored signal, is not handed on to the programs started).
template <class Args, class Parse>
std::optional<Args> bench_args(int argc, char** argv, Parse parse, std::string_view usage) {
  try {
    Args args = parse(argc, argv);
    std::signal(SIGPIPE, [](int) {});
    return args;
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\nusage: {}\n", e.what(), usage);
    return std::nullopt;
  }
}

}  // namespace bench
