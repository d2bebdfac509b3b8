// Throughput of a tier-A push: one 1 GiB file sent on "need" over a loopback WebSocket to the
// fake runner, against a raw TCP copy of the same bytes in the same run; prints the ratio, and
// beside each rate the CPU time per GiB of the whole process (both ends of the copy).
// Run by hand, not a test.
//
//   sync-push-bench [MiB=1024] [existing file to push instead of a generated one]

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "fake_runner.h"
#include "fake_server.h"
#include "loopback_port.h"
#include "posix/unique_fd.h"
#include "process_cpu.h"
#include "rt/runtime.h"
#include "sync_engine/engine.h"
#include "temp_dir.h"
#include "test_remote.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall and CPU seconds of one copy.
struct Timed {
  double wall = 0;
  double cpu = 0;
};

// The runner's channel, without an authorization header.
std::shared_ptr<testing_support::TestRemote> bench_remote(std::string url) {
  auto remote = std::make_shared<testing_support::TestRemote>(std::move(url));
  remote->auth = std::nullopt;
  return remote;
}

// The same file copied over a plain loopback TCP connection in 1 MiB reads and writes.
Timed raw_tcp_copy(const fs::path& file) {
  std::uint16_t port = 0;
  int listener = testing_support::listen_on_loopback(port);
  std::thread reader([listener] {
    int s = ::accept(listener, nullptr, nullptr);
    std::string buf(1 << 20, '\0');
    while (::read(s, buf.data(), buf.size()) > 0) {
    }
    ::close(s);
  });
  int out = testing_support::connect_loopback(port);
  const auto start = Clock::now();
  const double cpu = testing_support::process_cpu_seconds();
  std::ifstream in(file, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    std::size_t n = static_cast<std::size_t>(in.gcount());
    std::size_t off = 0;
    while (off < n) off += static_cast<std::size_t>(::write(out, buf.data() + off, n - off));
  }
  ::shutdown(out, SHUT_WR);
  reader.join();
  const Timed t{std::chrono::duration<double>(Clock::now() - start).count(), testing_support::process_cpu_seconds() - cpu};
  ::close(out);
  ::close(listener);
  return t;
}

// The same copy with both ends on event loops, as the push and the fake runner have them: a
// coroutine on the runtime writes with Asio, a reader on a thread of its own reads with Asio.
// Neither masks nor frames: the ceiling of a sender that never blocks its thread.
Timed asio_tcp_copy(const fs::path& file) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  std::uint16_t port = 0;
  int listener = testing_support::listen_on_loopback(port);
  std::thread reader([listener] {
    asio::io_context io;
    tcp::socket s(io, tcp::v4(), ::accept(listener, nullptr, nullptr));
    std::string buf(1 << 20, '\0');
    std::function<void()> next = [&] {
      s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
        if (!ec) next();
      });
    };
    next();
    io.run();
  });
  const int out = testing_support::connect_loopback(port);
  const auto start = Clock::now();
  const double cpu = testing_support::process_cpu_seconds();
  rt::block_on([](int fd, fs::path path) -> asio::awaitable<void> {
    tcp::socket s(co_await asio::this_coro::executor, tcp::v4(), fd);
    posix::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string buf(1 << 20, '\0');
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(in.get(), buf.data(), buf.size(), at);
      if (n <= 0) break;
      at += n;
      auto writing = asio::async_write(s, asio::buffer(buf.data(), static_cast<std::size_t>(n)), asio::use_awaitable);
      co_await std::move(writing);
    }
    s.shutdown(tcp::socket::shutdown_send);
  }(out, file));
  reader.join();
  const Timed t{std::chrono::duration<double>(Clock::now() - start).count(), testing_support::process_cpu_seconds() - cpu};
  ::close(listener);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  rt::Runtime runtime(0, 2);  // workers sized as the helper sizes them
  runtime.start();
  testing_support::TempDir local;
  testing_support::TempDir cloud;
  if (argc > 2) {
    fs::create_hard_link(argv[2], local / "big.bin");
  } else {
    std::ofstream f(local / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  testing_support::FakeServer server;
  testing_support::FakeRunner runner(server, cloud.path());
  testing_support::RunnerScript script;
  script.sink_pushes = true;
  script.welcome = R"({"type":"welcome","max_file_bytes":4294967296})";
  runner.script(script);
  runner.start();

  auto options = sync_engine::SyncOptions::make("dev_bench", "sf_bench", sync_engine::Direction::Push);
  options.max_project_bytes = std::uint64_t{1} << 40;
  options.phase_timeout = std::chrono::minutes(10);
  options.idle_timeout = std::chrono::minutes(10);
  auto engine = std::make_shared<sync_engine::SyncEngine>(local.path(), options,
                                                          bench_remote(server.base_url() + "/ch"));
  engine->resolver(std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt)));
  sync_engine::SyncBase base;
  auto result = rt::block_on(engine->run(base));
  runner.stop();
  if (!result || runner.pushed_bytes() != mib << 20) {
    fmt::print(stderr, "push failed: {}\n", result ? "short transfer" : result.error().reason());
    return 1;
  }
  const double sync_s = std::chrono::duration<double>(runner.push_time()).count();
  const double sync_cpu = runner.push_cpu_seconds();
  const Timed tcp = raw_tcp_copy(local / "big.bin");
  const Timed asio = asio_tcp_copy(local / "big.bin");
  const double bytes = static_cast<double>(mib << 20);
  const double gib = bytes / (1 << 30);
  fmt::print("sync push: {:.0f} MiB/s ({:.2f} s, CPU {:.2f} s per GiB)\n", bytes / sync_s / (1 << 20), sync_s,
             sync_cpu / gib);
  fmt::print("raw tcp:   {:.0f} MiB/s ({:.2f} s, CPU {:.2f} s per GiB)\n", bytes / tcp.wall / (1 << 20), tcp.wall,
             tcp.cpu / gib);
  fmt::print("ratio:     {:.2f}\n", tcp.wall / sync_s);
  fmt::print("asio tcp:  {:.0f} MiB/s ({:.2f} s, CPU {:.2f} s per GiB), {:.2f} of raw tcp: the ceiling of an event-loop sender\n",
             bytes / asio.wall / (1 << 20), asio.wall, asio.cpu / gib, tcp.wall / asio.wall);
  return 0;
}
