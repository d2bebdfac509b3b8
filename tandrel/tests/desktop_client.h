// The desktop's side of one helper in end-to-end tests: numbered requests, replies matched by
// id, notifications kept until asked for.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "json/parse.h"

namespace testing_support {

inline std::uint64_t far_future_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + 3'600'000;
}

// How long one reply may take: a guard against a helper that hangs. A sanitized helper starts and
// answers many times slower, and several start at once in a parallel run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kReadLimit = std::chrono::seconds(60);
#else
inline constexpr std::chrono::milliseconds kReadLimit = std::chrono::seconds(10);
#endif

// The desktop's side of one helper: numbered requests, replies matched by id, notifications kept.
class Desktop {
 public:
  // The device links have their own tests; here they would add their own calls to the server.
  Desktop() : Desktop(std::map<std::string, std::string>{}) {}
  // With more environment: proxies, trusted certificates, the log filter.
  explicit Desktop(std::map<std::string, std::string> env) : h_(options(std::move(env))) {}
  // Another binary (a wrapper that runs the helper, given its arguments), more variables kept
  // out of its environment (the agents' API keys), and how long one reply may take (longer where
  // agents run).
  Desktop(std::string binary, std::map<std::string, std::string> env, std::vector<std::string> unset,
          std::chrono::milliseconds read_limit = kReadLimit, std::vector<std::string> args = {})
      : h_([&] {
          auto o = options(std::move(env), std::move(binary), std::move(unset));
          o.args = std::move(args);
          return o;
        }()),
        read_limit_(read_limit) {}

  // Through a wrapper that takes the helper's path among its arguments (setpriv), with pipes
  // that belong to `pipe_owner` (-1: to this process's user).
  Desktop(std::map<std::string, std::string> env, std::string wrapper, std::vector<std::string> wrapper_args,
          int pipe_owner)
      : h_([&] {
          auto o = options(std::move(env), std::move(wrapper));
          o.args = std::move(wrapper_args);
          o.pipe_owner = pipe_owner;
          return o;
        }()) {}

  void init(const std::filesystem::path& data, const std::string& base) {
    EXPECT_TRUE(call("helper.init", R"({"data_dir":")" + data.string() +
                                        R"(","client_device_id":"cd-1","device_name":"Box","platform":"linux",)"
                                        R"("client_version":"1.2.3","legacy_data_dirs":[],"zorvick_base":")" +
                                        base + "\"}")
                    .starts_with(R"({"result":)"));
  }
  void sign_in(const std::string& token, const std::string& user) {
    std::string reply = call("auth.set", R"({"access_token":")" + token + R"(","expires_at":)" +
                                             std::to_string(far_future_ms()) + R"(,"user_id":")" + user + "\"}");
    EXPECT_TRUE(reply.starts_with(R"({"result":{"user_id":")" + user)) << reply;
  }

  // The reply to one request without its id: {"result": …} or {"error": …}.
  std::string call(const std::string& method, const std::string& params = "") {
    int id = next_id_++;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) line += R"(,"params":)" + params;
    h_.send_line(line + "}");
    return reply(id);
  }
  // Replies may come in any order; the others wait in `events_` until asked for. `limit` bounds
  // the wait for each line read.
  std::string reply(int id, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (!it->starts_with(prefix)) continue;
      std::string found = "{" + it->substr(prefix.size());
      if (static_cast<std::size_t>(it - events_.begin()) < seen_) --seen_;
      events_.erase(it);
      return found;
    }
    for (;;) {
      auto line = h_.read_line(limit.value_or(read_limit_));
      if (!line) return "no reply; stderr: " + h_.stderr_text();
      if (line->starts_with(prefix)) return "{" + line->substr(prefix.size());
      events_.push_back(*line);
    }
  }
  // The "devices.changed" notices seen so far, taken.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.starts_with(R"({"event":"devices.changed")")) out.push_back(e);
    }
    events_.clear();
    seen_ = 0;
    return out;
  }
  // The first notification named `event` after the one the last wait found that holds every
  // needle, reading on for at most `limit`; nothing when none came.
  std::optional<std::string> wait_event(const std::string& event, const std::vector<std::string>& needles,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string head = R"({"event":")" + event + "\"";
    auto matches = [&](const std::string& line) {
      if (!line.starts_with(head)) return false;
      for (const auto& n : needles) {
        if (line.find(n) == std::string::npos) return false;
      }
      return true;
    };
    for (std::size_t i = seen_; i < events_.size(); ++i) {
      if (matches(events_[i])) {
        seen_ = i + 1;
        return events_[i];
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = h_.read_line(std::max(left, std::chrono::milliseconds(1)));
      if (!line) return std::nullopt;
      events_.push_back(*line);
      if (matches(*line)) {
        seen_ = events_.size();
        return line;
      }
    }
    return std::nullopt;
  }
  // The notifications named `event` kept so far, oldest first.
  std::vector<std::string> events(const std::string& event) const {
    const std::string head = R"({"event":")" + event + "\"";
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.starts_with(head)) out.push_back(e);
    }
    return out;
  }
  // The next notification line that starts with `prefix`, kept ones first; others stay kept.
  std::optional<std::string> next_event(const std::string& prefix,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (!it->starts_with(prefix)) continue;
      std::string found = *it;
      events_.erase(it);
      return found;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = h_.read_line(left);
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;
      events_.push_back(*line);
    }
  }
  // Waits for a notification holding `part`; every line read meanwhile is kept.
  bool saw(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& e : events_) {
        if (e.find(part) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      if (auto line = h_.read_line(left)) events_.push_back(*line);
    }
  }
  // The notifications kept so far that hold `part`, in arrival order.
  std::vector<std::string> notes(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.find(part) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  HelperProcess& process() { return h_; }
  int next_id() { return next_id_++; }
  // "helper.init" without a server address, for tests that never sign in.
  void init(const std::filesystem::path& data) {
    std::string reply = call("helper.init", R"({"data_dir":")" + data.string() +
                                                R"(","client_device_id":"cd-1","device_name":"Box","platform":"linux",)"
                                                R"("client_version":"1.2.3","legacy_data_dirs":[]})");
    EXPECT_TRUE(reply.starts_with(R"({"result":)")) << reply;
  }
  // The "result" of a reply that must succeed; null after a failed expectation.
  json::Value result(const std::string& method, const std::string& params = "") {
    std::string reply = call(method, params);
    auto v = json::parse(reply);
    EXPECT_TRUE(v && v->find("result")) << reply;
    return v && v->find("result") ? *v->find("result") : json::Value();
  }

 private:
  static HelperProcess::Options options(std::map<std::string, std::string> env, std::string binary = TANDREL_BINARY,
                                        std::vector<std::string> more_unset = {}) {
    env.emplace("ZV_DEVICE_MUX", "off");
    std::vector<std::string> unset{"TANDREL_LOG"};
    unset.insert(unset.end(), more_unset.begin(), more_unset.end());
    for (const char* name : {"ALL_PROXY", "HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
      std::string lower(name);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const std::string& n : {std::string(name), lower}) {
        if (!env.count(n)) unset.push_back(n);
      }
    }
    std::erase_if(unset, [&](const std::string& n) { return env.count(n) > 0; });
    return {std::move(binary), std::move(env), std::move(unset)};
  }

  HelperProcess h_;
  int next_id_ = 1;
  std::vector<std::string> events_;
  std::size_t seen_ = 0;  // where the next wait starts looking
  std::chrono::milliseconds read_limit_ = kReadLimit;
};

}  // namespace testing_support
