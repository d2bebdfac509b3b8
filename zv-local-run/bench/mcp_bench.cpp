// JSON-RPC round trips to a line-echo program (cat) through a session's MCP host, fed by its
// queues and from a cloud peer over the exec channel, against the same program driven over its
// pipes directly from a plain thread, with the channel and a bare WebSocket alone beside them.
// Run by hand:  mcp-bench [round trips=200000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <string>

#include "cloud_peer.h"
#include "fake_server.h"
#include "helper_process.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/channel/once.h"
#include "local_exec/channel/remote.h"
#include "local_exec/mcp/host.h"
#include "local_exec/policy/remote_confirm.h"
#include "net/websocket.h"
#include "store/store.h"
#include "zorvick/client.h"
#include "proc/child.h"
#include "proc/line_reader.h"
#include "rt/runtime.h"

namespace {

namespace asio = boost::asio;
constexpr int kWindow = 32;  // requests in flight, as a busy cloud session keeps them

class NoBridge : public local_exec::McpResolver {
 public:
  bool exec_enabled() override { return true; }
  std::map<std::string, std::string> env_overrides() override { return {}; }
  std::expected<local_exec::McpConfig, local_exec::McpError> local_config(
      const std::string&, const std::string&, const std::string&, const std::optional<std::filesystem::path>&) override {
    return std::unexpected(local_exec::McpError{"item_unavailable", "none"});
  }
  void report(local_exec::McpBridgeEvent) override {}
};

// The session the channel carries: it only has its MCP host.
class McpOnlySession final : public channel::ChannelSession {
 public:
  explicit McpOnlySession(std::shared_ptr<channel::McpPort> mcp) : mcp_(std::move(mcp)) {}
  const std::string& session_id() const override { return id_; }
  std::uint64_t attach_with(channel::Frames, const channel::ResumeTerms&) override { return 1; }
  void detach(std::uint64_t) override {}
  void on_request(const json::Value&) override {}
  std::size_t on_query(const json::Value&) override { return 0; }
  bool cancel(const std::string&) override { return false; }
  void interrupt_running() override {}
  void kill_all_background() override {}
  void set_state_with(local_exec::ChannelState s, std::optional<std::string>, std::optional<local_exec::RetryInfo>) override {
    state_ = s;
  }
  std::pair<local_exec::ChannelState, std::optional<std::string>> state() const override { return {state_.load(), {}}; }
  channel::PolicyHook policy_hook() const override { return {}; }
  void set_applied_policy(local_exec::ExecPolicy) override {}
  local_exec::PolicyOffer on_policy_changed(const local_exec::ExecPolicy&) override {
    return local_exec::PolicyOffer::Unchanged;
  }
  channel::RequestGate make_gate(const std::vector<std::string>&, const std::optional<std::vector<std::string>>&,
                                 bool) override {
    return {};
  }
  void rejected(const json::Value&, const json::Value&) override {}
  std::shared_ptr<local_exec::RemoteConfirms> confirms() const override { return confirms_; }
  std::shared_ptr<channel::McpPort> mcp() const override { return mcp_; }
  void set_mcp(std::shared_ptr<channel::McpPort> host) override { mcp_ = std::move(host); }
  void set_policy_hook(channel::PolicyHook) override {}
  std::optional<std::string> host_stop() const override { return std::nullopt; }
  void set_host_stop(std::string) override {}
  bool going_away() const override { return false; }
  void mark_stopped_by_cancel() override {}
  bool stopped_by_cancel() const override { return false; }
  rt::Watch<std::uint64_t>& reconnect_requests() override { return reconnects_; }
  rt::Watch<std::uint64_t>& kicks() override { return kicks_; }

  std::atomic<local_exec::ChannelState> state_{local_exec::ChannelState::Connecting};

 private:
  std::string id_ = "bench";
  std::shared_ptr<channel::McpPort> mcp_;
  std::shared_ptr<local_exec::RemoteConfirms> confirms_ = std::make_shared<local_exec::RemoteConfirms>();
  rt::Watch<std::uint64_t> reconnects_{0};
  rt::Watch<std::uint64_t> kicks_{0};
};

// A port that answers every message at once, to tell the channel's share from the host's.
class EchoPort final : public channel::McpPort {
 public:
  std::uint64_t attach(channel::Frames frames, std::uint64_t, local_exec::McpTerms = {}) override {
    frames_ = std::move(frames);
    return 1;
  }
  void detach(std::uint64_t) override { frames_.reset(); }
  void on_frame(const json::Value& frame) override {
    const json::Value* type = frame.find("type");
    frames_.send(type && type->as_string() == "mcp_open" ? R"({"type":"mcp_opened","stream_id":"b"})"
                                                         : json::to_string(frame));
  }
  void close_all() override {}

 private:
  channel::Frames frames_;
};

std::string request(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"a message of ordinary length for one tool call"}}})";
}

// Until every program this one started has ended and been reaped.
void await_children() {
  for (;;) {
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "children");
      std::string pids;
      any = any || (std::getline(in, pids) && pids.find_first_not_of(' ') != std::string::npos);
    }
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The yardstick: cat driven from this thread with blocking reads and writes, so that it does not
// move with the runtime's workers. From a task, every step a worker idles through is handed to
// another thread, which makes the pipes alone several times slower with many workers than with one.
double direct(int n) {
  testing_support::HelperProcess cat({.binary = "/bin/cat"});
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < kWindow && sent < n; ++sent) cat.send_line(request(sent));
  for (int got = 0; got < n; ++got) {
    auto line = cat.read_line();
    if (!line || !json::parse(*line)) {
      std::fprintf(stderr, "direct: the echo ended after %d round trips\n", got);
      return 0.0;
    }
    if (sent < n) cat.send_line(request(sent++));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cat.close_stdin();
  cat.wait();
  return n / secs;
}

// The same round trips from a task on the runtime, through the pipes the host uses.
asio::awaitable<double> direct_from_task(int n) {
  proc::Command cmd;
  cmd.program = "/bin/cat";
  cmd.in = proc::Stdio::Pipe;
  auto child = proc::Child::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "cat: %s\n", child.error().message().c_str());
    co_return 0.0;
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  proc::LineReader lines(*out);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < kWindow && sent < n; ++sent) {
    const std::string text = request(sent) + "\n";
    auto w = in->write_all(text);
    co_await std::move(w);
  }
  for (int got = 0; got < n; ++got) {
    auto next = lines.next_line();
    auto line = co_await std::move(next);
    if (!line || !*line || !json::parse(**line)) {
      std::fprintf(stderr, "direct: the echo ended after %d round trips\n", got);
      co_return 0.0;
    }
    if (sent < n) {
      const std::string text = request(sent++) + "\n";
      auto w = in->write_all(text);
      co_await std::move(w);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  in->close();
  auto wait = child->wait();
  co_await std::move(wait);
  co_return n / secs;
}

// The host fed and drained through its queues as a connection does, without the WebSocket.
asio::awaitable<double> through_host(int n, long& rss_half) {
  auto host = local_exec::McpHost::create("bench", std::make_shared<NoBridge>());
  auto [tx, rx] = rt::channel<std::string>();
  host->attach(std::move(tx), 1 << 20);
  // What the channel does with each cloud text frame: read it, hand it to the host.
  auto cloud = [&](const std::string& text) { host->on_frame(*json::parse(text)); };
  cloud(R"({"type":"mcp_open","stream_id":"b","source":"shared","mcp":{"transport":"stdio","command":"/bin/cat"}})");
  auto opened = rx.pop();
  co_await std::move(opened);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < kWindow && sent < n; ++sent) cloud(R"({"type":"mcp_message","stream_id":"b","message":)" + request(sent) + "}");
  for (int got = 0; got < n; ++got) {
    auto pop = rx.pop();
    auto frame = co_await std::move(pop);
    if (!frame) co_return 0.0;
    if (got == n / 2) rss_half = rss_kib();
    if (sent < n) cloud(R"({"type":"mcp_message","stream_id":"b","message":)" + request(sent++) + "}");
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  host->close_all();
  co_return n / secs;
}

// The cloud runner's next text, skipping the channel's keepalive pings; empty when the link ended.
std::string from_helper(bench::CloudPeer& peer) {
  for (;;) {
    std::string m = peer.next_text();
    if (!m.starts_with(R"({"type":"ping")")) return m;
  }
}

// The cloud side of a run: kWindow requests in flight, each answer checked and followed by the
// next request. Gives the seconds taken, or a negative number when an answer is missing.
double pipeline(bench::CloudPeer& peer, int n, long* rss_half, const std::function<std::string(int)>& frame,
                const char* what) {
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < kWindow && sent < n; ++sent) peer.queue_text(frame(sent));
  for (int got = 0; got < n; ++got) {
    std::string answer = from_helper(peer);
    if (answer.empty() || !json::parse(answer)) {
      std::fprintf(stderr, "%s: no answer after %d round trips\n", what, got);
      return -1;
    }
    if (rss_half && got == n / 2) *rss_half = rss_kib();
    if (sent < n) peer.queue_text(frame(sent++));
  }
  peer.flush();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double through_channel(int n, long& rss_half, std::shared_ptr<channel::McpPort> port) {
  testing_support::FakeServer server;
  bench::CloudPeer peer;
  auto store = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
  auto zv = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server.base_url(), std::nullopt), store);
  if (!rt::block_on(zv->set_credentials("tok", zorvick::now_ms() + 3'600'000, std::string("u1")))) return 0.0;
  auto remote = std::make_shared<channel::ZvExecRemote>(zv, std::make_shared<channel::RolesTable>(),
                                                        std::make_shared<channel::MachineIdSlot>());
  server.push("POST", "/v1/sessions/bench/local-exec:channel",
              testing_support::Reply::json(200, R"({"channel_url":")" + peer.url("/exec") + R"(","ticket":"t"})"));
  auto session = std::make_shared<McpOnlySession>(port);
  channel::ChannelConfig config;
  config.session_id = "bench";
  config.device_id = "d";
  rt::CancelToken stop;
  auto ended = rt::spawn_future(channel::once(remote, session, config, channel::ChannelOptions{}, stop,
                                              std::make_shared<channel::EndSlots>()));
  if (!peer.accept()) return 0.0;
  from_helper(peer);  // ticket
  from_helper(peer);  // hello
  peer.queue_text(R"({"type":"welcome","protocol":"zv-exec/2"})");
  peer.queue_text(R"({"type":"mcp_open","stream_id":"b","source":"shared","mcp":{"transport":"stdio","command":"/bin/cat"}})");
  if (from_helper(peer) != R"({"type":"mcp_opened","stream_id":"b"})") return 0.0;
  const double secs = pipeline(
      peer, n, &rss_half,
      [](int i) { return R"({"type":"mcp_message","stream_id":"b","message":)" + request(i) + "}"; }, "channel");
  stop.cancel();
  peer.close();
  ended.wait();
  port->close_all();
  return secs > 0 ? n / secs : 0.0;
}

// The same cloud peer against a bare WebSocket of the program that sends every text straight
// back: the ceiling of one loopback WebSocket with this peer.
double bare_websocket(int n) {
  bench::CloudPeer peer;
  auto echo = rt::spawn_future([](std::string url) -> asio::awaitable<void> {
    auto connecting = proxy::connect_ws(net::WsRequest{url, {}});
    auto c = co_await std::move(connecting);
    if (!c) co_return;
    for (;;) {
      auto reading = c->ws.read();
      auto m = co_await std::move(reading);
      if (!m) co_return;
      auto sending = c->ws.send_text(std::move(m->data));
      if (!co_await std::move(sending)) co_return;
    }
  }(peer.url("/echo")));
  if (!peer.accept()) return 0.0;
  const double secs = pipeline(peer, n, nullptr, request, "bare");
  peer.close();
  echo.wait();
  return secs > 0 ? n / secs : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200'000;
  rt::Runtime runtime(0, 1);  // workers sized as the helper sizes them
  runtime.start();
  // The best of three: two processes passing lines back and forth run at the mercy of where the
  // scheduler puts them, which on a shared machine moves this yardstick more than anything else.
  direct(n / 10);  // warm-up
  const double d = std::max({direct(n), direct(n), direct(n)});
  const double t = rt::block_on(direct_from_task(n));
  long unused = 0;
  const double q = rt::block_on(through_host(n, unused));
  long rss_half = 0;
  const long rss_start = rss_kib();
  const double h = through_channel(n, rss_half, local_exec::McpHost::create("bench", std::make_shared<NoBridge>()));
  const double c = through_channel(n, unused, std::make_shared<EchoPort>());
  const long rss_end = rss_kib();
  await_children();
  std::printf("runtime workers:               %u\n", runtime.workers());
  std::printf("direct pipes:                  %.0f round trips/s\n", d);
  std::printf("direct pipes from a task:      %.0f round trips/s\n", t);
  std::printf("through the host's queues:     %.0f round trips/s (%.2f of direct)\n", q, d > 0 ? q / d : 0.0);
  std::printf("through the channel and host:  %.0f round trips/s (%.2f of direct)\n", h, d > 0 ? h / d : 0.0);
  std::printf("channel alone (echoing port):  %.0f round trips/s\n", c);
  std::printf("bare WebSocket echo:           %.0f round trips/s\n", bare_websocket(n));
  std::printf("memory (RSS):                  %ld KiB at start, %ld KiB halfway, %ld KiB at the end\n", rss_start, rss_half, rss_end);
  return 0;
}
