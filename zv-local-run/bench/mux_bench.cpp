// Bulk transfer through one zv-mux stream over a loopback WebSocket against the same bytes
// over the bare WebSocket, in one run; prints their ratio, the round trip of small requests on
// a second stream beside the bulk one, the CPU time per GiB of each and peak memory. Run by hand.
//
//   mux-bench [MiB=512] [message KiB=1024] [runtime threads=as the helper sizes them]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "device_mux/ws_transport.h"
#include "net/batching_stream.h"
#include "net/websocket.h"
#include "process_cpu.h"
#include "rt/runtime.h"
#include "ws_server_frames.h"
#include "zv_mux/session.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Opcode = encoding::WsOpcode;

constexpr std::uint32_t kWindow = 4 * 1024 * 1024;  // the bulk link's window

// Resident memory that is not backed by a file (heap, stacks, anonymous maps): the program's
// code paged in on first use does not count.
long anon_rss_kib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0, resident = 0, shared = 0;
  int n = std::fscanf(f, "%ld %ld %ld", &size, &resident, &shared);
  std::fclose(f);
  return n == 3 ? (resident - shared) * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The highest anonymous resident memory seen while it runs, sampled every millisecond.
class PeakMemory {
 public:
  PeakMemory() : peak_(anon_rss_kib()), thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), anon_rss_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~PeakMemory() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

std::string header(std::uint32_t id, std::uint8_t type, std::uint8_t flags) {
  return {static_cast<char>(id >> 24), static_cast<char>((id >> 16) & 0xff), static_cast<char>((id >> 8) & 0xff),
          static_cast<char>(id & 0xff), static_cast<char>(type), static_cast<char>(flags), 0, 0};
}

// The far side: counts the bytes of binary messages ("bare") or of DATA frames of the first
// stream ("mux", where it also answers OPEN, echoes the DATA of any later stream and grants
// every stream credit at half the window), then answers "done".
asio::awaitable<void> serve(tcp::socket socket, std::uint64_t total) {
  // Beast answers the upgrade; the frames are read and written by hand after it, so that this
  // end costs little beside the client it measures.
  boost::system::error_code ec;
  std::optional<beast::tcp_stream> stream;
  {
    websocket::stream<beast::tcp_stream> upgrade(beast::tcp_stream(std::move(socket)));
    co_await upgrade.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    stream.emplace(std::move(upgrade.next_layer()));
  }
  auto send = [&](std::string_view bytes) { return testing_support::write_server_frame(*stream, Opcode::Binary, bytes, ec); };
  testing_support::FrameReader in(*stream);
  std::string buf;  // the payload of the frame at hand, unmasked
  std::uint64_t got = 0;
  std::map<std::uint32_t, std::uint64_t> uncredited;
  std::uint32_t stream_id = 0;
  bool mux = false;
  bool answered = false;
  for (;;) {  // until the client closes; its messages are single frames
    if (!answered && got >= total) {
      answered = true;
      const std::string done = mux ? header(stream_id, 3, 0) + "done" : std::string("done");
      auto sending = send(done);
      co_await std::move(sending);
    }
    auto reading = testing_support::read_frame_header(in);
    std::optional<testing_support::FrameHeader> h = co_await std::move(reading);
    if (!h) co_return;
    auto payload = testing_support::read_frame_payload(in, *h, buf);
    if (!co_await std::move(payload) || h->opcode == Opcode::Close) co_return;
    if (h->opcode == Opcode::Ping) {
      auto ponging = testing_support::write_server_frame(*stream, Opcode::Pong, buf, ec);
      co_await std::move(ponging);
      continue;
    }
    if (h->control()) continue;
    if (h->opcode == Opcode::Text) {
      mux = buf == "mux";
      continue;
    }
    if (!mux) {
      got += buf.size();
      continue;
    }
    if (buf.size() < 8) continue;
    const std::size_t size = buf.size();
    std::uint32_t id = be32(buf, 0);
    int type = static_cast<unsigned char>(buf[4]);
    if (type == 1) {
      if (stream_id == 0) stream_id = id;
      const std::string opened = header(id, 2, 0);
      auto sending = send(opened);
      co_await std::move(sending);
    } else if (type == 3) {
      std::uint64_t n = size - 8;
      if (id == stream_id) {
        got += n;
      } else {
        auto sending = send(buf);
        co_await std::move(sending);
      }
      auto& u = uncredited[id];
      u += n;
      if (u >= kWindow / 2) {
        std::uint32_t c = static_cast<std::uint32_t>(u);
        u = 0;
        const std::string w = header(id, 5, 0) + std::string{static_cast<char>(c >> 24), static_cast<char>((c >> 16) & 0xff),
                                                             static_cast<char>((c >> 8) & 0xff), static_cast<char>(c & 0xff)};
        auto sending = send(w);
        co_await std::move(sending);
      }
    } else if (type == 6) {
      const std::string pong = header(0, 7, 0);
      auto sending = send(pong);
      co_await std::move(sending);
    }
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::uint64_t total) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s), total), asio::detached);
  }
}

asio::awaitable<net::WebSocket> connect(std::string url) {
  auto direct = std::make_shared<const proxy::Resolver>(
      proxy::Resolver::from_sources([](std::string_view) { return std::optional<std::string>(); }, std::nullopt));
  auto connecting = proxy::connect_ws_with(net::WsRequest{std::move(url), {}}, direct);
  auto c = co_await std::move(connecting);
  if (!c) {
    std::fprintf(stderr, "connect failed: %s\n", c.error().message.c_str());
    std::exit(1);
  }
  co_return std::move(c->ws);
}

asio::awaitable<double> bare(std::string url, std::uint64_t total, std::size_t msg) {
  auto connecting = connect(url);
  net::WebSocket ws = co_await std::move(connecting);
  auto hello = ws.send_text("bare");
  (void)co_await std::move(hello);
  std::string chunk(msg, 'b');
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < total; sent += msg) {
    auto w = ws.send_binary(chunk);
    if (!co_await std::move(w)) std::exit(2);
  }
  auto reading = ws.read();
  auto done = co_await std::move(reading);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!done || done->data != "done") std::exit(3);
  auto closing = ws.close(1000, {}, std::chrono::milliseconds(1000));
  co_await std::move(closing);
  co_return secs;
}

struct MuxRun {
  double secs = 0;
  std::vector<double> round_trips_ms;  // of the small requests beside the bulk stream
};

// 1 KiB requests, one at a time, on their own stream until the bulk transfer is done.
asio::awaitable<std::vector<double>> probe(zv_mux::MuxStream* s, const std::atomic<bool>* done) {
  std::vector<double> rtts;
  const std::string request(1024, 'r');
  while (!done->load()) {
    auto t0 = std::chrono::steady_clock::now();
    auto sending = s->send(zv_mux::Message::of_binary(request));
    if (!co_await std::move(sending)) std::exit(7);
    auto receiving = s->recv();
    auto answer = co_await std::move(receiving);
    if (!answer || answer->data != request) std::exit(8);
    rtts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  co_return rtts;
}

// With `probing`, a second stream carries small requests during the transfer.
asio::awaitable<MuxRun> muxed(std::string url, std::uint64_t total, std::size_t msg, bool probing) {
  auto connecting = connect(url);
  net::WebSocket ws = co_await std::move(connecting);
  auto hello = ws.send_text("mux");
  (void)co_await std::move(hello);
  zv_mux::SessionConfig cfg;
  cfg.window = kWindow;
  cfg.max_streams = 32;
  auto [session, incoming] = zv_mux::Session::start(device_mux::ws_transport(std::move(ws)), cfg);
  auto opening = session.open(R"({"kind":"file_sync","ticket":"bench"})");
  auto opened = co_await std::move(opening);
  if (!opened) std::exit(4);
  zv_mux::MuxStream stream = std::move(*opened);
  auto opening_probe = session.open(R"({"kind":"probe"})");
  auto opened_probe = co_await std::move(opening_probe);
  if (!opened_probe) std::exit(4);
  zv_mux::MuxStream small = std::move(*opened_probe);

  std::string chunk(msg, 'm');
  std::atomic<bool> done{false};
  std::future<std::vector<double>> probed;
  if (probing) probed = rt::spawn_future(probe(&small, &done));
  auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < total; sent += msg) {
    auto s = stream.send(zv_mux::Message::of_binary(chunk));
    if (!co_await std::move(s)) std::exit(5);
  }
  auto receiving = stream.recv();
  auto finished = co_await std::move(receiving);
  MuxRun run;
  run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!finished || finished->data != "done") std::exit(6);
  done = true;
  if (probing) {
    auto waiting = rt::spawn_blocking([&probed] { return probed.get(); });
    run.round_trips_ms = co_await std::move(waiting);
  }
  session.close(1000, "bench done");
  auto ending = session.wait_end();
  co_await std::move(ending);
  co_return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::size_t msg = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) * 1024;
  std::uint64_t total = mib * 1024 * 1024 / msg * msg;

  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = fmt::format("ws://127.0.0.1:{}/gw/bench", acceptor.local_endpoint().port());
  asio::co_spawn(server_io, accept_loop(acceptor, total), asio::detached);
  std::thread server([&] { server_io.run(); });

  unsigned threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
  rt::Runtime runtime(threads, 1);
  runtime.start();
  const long rss0 = anon_rss_kib();
  PeakMemory peak;
  MuxRun mux1 = rt::block_on(muxed(url, total, msg, false));
  const long rss_mux = peak.stop();
  // CPU time is taken of the runs without the memory sampler beside them.
  double cpu = testing_support::process_cpu_seconds();
  double bare1 = rt::block_on(bare(url, total, msg));
  // Once more each, in the other order, so neither side profits from a warm start alone.
  double bare2 = rt::block_on(bare(url, total, msg));
  const double bare_cpu = testing_support::process_cpu_seconds() - cpu;
  cpu = testing_support::process_cpu_seconds();
  MuxRun mux2 = rt::block_on(muxed(url, total, msg, false));
  const double mux_cpu = testing_support::process_cpu_seconds() - cpu;
  // The small requests run beside a third transfer, so they cost the measured ones nothing.
  MuxRun mux3 = rt::block_on(muxed(url, total, msg, true));
  double best_mux = std::min(mux1.secs, mux2.secs), best_bare = std::min(bare1, bare2);
  const std::vector<double>& rtts = mux3.round_trips_ms;

  // Ratios only: the machines this runs on are shared, so absolute rates say little.
  std::printf("bytes: %llu MiB in %zu KiB messages; stream window %u KiB, fragments 64 KiB; %u runtime threads\n",
              static_cast<unsigned long long>(total >> 20), msg / 1024, kWindow / 1024, runtime.workers());
  std::printf("mux / bare:     %6.3f (best of two runs each; run time ratios %.3f, %.3f)\n", best_bare / best_mux,
              bare1 / mux1.secs, bare2 / mux2.secs);
  const double gib = static_cast<double>(total) / (1u << 30);
  std::printf("cpu per GiB:    mux %.3f s, bare %.3f s (both ends; the second mux run, the mean of the bare ones)\n",
              mux_cpu / gib, bare_cpu / 2 / gib);
  std::printf("small requests: median round trip %.2f ms over %zu 1 KiB requests on a second stream\n", median(rtts),
              rtts.size());
  std::printf("peak growth of anonymous memory over the first mux run: %ld KiB (window %u KiB)\n", rss_mux - rss0,
              kWindow / 1024);

  runtime.shutdown();
  server_io.stop();
  server.join();
  return 0;
}
