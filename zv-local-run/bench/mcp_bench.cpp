// JSON-RPC round trips through a session's MCP host to a line-echo program (cat) against the
// same program driven over its pipes directly, in the same run; run by hand, not a test.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "local_exec/mcp/host.h"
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
  std::expected<local_exec::McpConfig, local_exec::McpError> local_config(const std::string&, const std::string&,
                                                                           const std::string&) override {
    return std::unexpected(local_exec::McpError{"item_unavailable", "none"});
  }
  void report(local_exec::McpBridgeEvent) override {}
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

asio::awaitable<double> direct(int n) {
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200'000;
  rt::Runtime runtime(2, 1);
  runtime.start();
  rt::block_on(direct(n / 10));  // warm-up
  const double d = rt::block_on(direct(n));
  long rss_half = 0;
  const long rss_start = rss_kib();
  const double h = rt::block_on(through_host(n, rss_half));
  const long rss_end = rss_kib();
  await_children();
  std::printf("direct pipes:  %.0f round trips/s\n", d);
  std::printf("through host:  %.0f round trips/s (%.2f of direct)\n", h, d > 0 ? h / d : 0.0);
  std::printf("memory (RSS):  %ld KiB at start, %ld KiB halfway, %ld KiB at the end\n", rss_start, rss_half, rss_end);
  return h >= 0.5 * d ? 0 : 1;
}
