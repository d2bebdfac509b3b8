// Draining 10,000 stored run events to the loopback fake server (read, post, acknowledge, in
// batches of 100, each acknowledgement written while the next batch is posted) against posting
// the same 100 batch bodies with the server client alone, in the same run. The events are
// stored afresh for each round; prints each round and the median ratio, and fails below 0.7.
// Run by hand, not a test.
//   local-events-bench [events=10000] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fake_server.h"
#include "local_runs/uplink.h"
#include "process_cpu.h"
#include "rt/runtime.h"
#include "store/outbox_writer.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  rt::Runtime runtime(0, 1);  // workers sized as the helper sizes them
  runtime.start();
  testing_support::TempDir tmp;
  testing_support::FakeServer server;
  server.on("POST", "/v1/sessions/S1/local-events", testing_support::Reply::json(200, "{}"));
  const std::string path = (tmp.path() / "state.sqlite3").string();
  auto opened = store::Store::open(path);
  if (!opened) return 2;
  auto store = std::make_shared<store::SharedStore>(std::move(*opened));
  auto zv = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server.base_url(), std::nullopt), store);
  const std::uint64_t far = zorvick::now_ms() + 3'600'000;
  if (!rt::block_on(zv->set_credentials("tok", far, std::string("u1")))) return 2;

  auto uplink = std::make_shared<local_runs::LocalEventUplink>(zv, store, store::OutboxWriter::create(store), "S1",
                                                               local_runs::LocalRun{"r1", 3},
                                                               rt::Sender<local_runs::LocalRunEvent>(), rt::system_clock());
  const std::string text(400, 't');
  // Each round stores its events afresh through the uplink, as a run does: the drain reads rows
  // this start wrote.
  int pushed = 0;
  auto store_events = [&] {
    for (int i = 0; i < n; ++i, ++pushed) {
      json::Object payload{{"message_id", "m" + std::to_string(pushed)}, {"role", "assistant"}, {"text", text}};
      if (!uplink->push("message", std::move(payload))) return false;
    }
    return rt::block_on(uplink->stored(std::chrono::seconds(60)));
  };
  // The client's connection and route are set up before either side is timed.
  if (!rt::block_on(zv->send(zorvick::Method::Post, "/v1/warm-up", json::Object{}, {}))) return 2;

  std::vector<double> ratios;
  int batches = 0;
  for (int round = 0; round < rounds; ++round) {
    if (!store_events()) return 2;
    const std::size_t before = server.requests().size();
    auto start = Clock::now();
    double cpu = testing_support::process_cpu_seconds();
    // What the uplink task does with pending rows: batch after batch, every acknowledgement on
    // the disk before it returns.
    const local_runs::FlushOutcome drained = rt::block_on(uplink->drain());
    const double drain_s = seconds_since(start);
    const double drain_cpu = testing_support::process_cpu_seconds() - cpu;
    if (drained.kind != local_runs::FlushOutcome::Kind::Idle || drained.count != static_cast<std::size_t>(n)) return 2;
    if (store->lock()->outbox_count("r1", store::kPending).value_or(-1) != 0) return 2;

    std::vector<std::string> bodies;
    auto requests = server.requests();
    for (std::size_t i = before; i < requests.size(); ++i) bodies.push_back(requests[i].body);
    batches = static_cast<int>(bodies.size());
    start = Clock::now();
    cpu = testing_support::process_cpu_seconds();
    for (const auto& body : bodies) {
      auto sent = rt::block_on(zv->send_text(zorvick::Method::Post, "/v1/sessions/S1/local-events", body, {}));
      if (!sent || sent->status != 200) return 2;
    }
    const double send_s = seconds_since(start);
    const double send_cpu = testing_support::process_cpu_seconds() - cpu;
    ratios.push_back(send_s / drain_s);
    std::printf("round %d: drain %.3f s (cpu %.3f s), posting the bodies alone %.3f s (cpu %.3f s) (%.2f)\n",
                round + 1, drain_s, drain_cpu, send_s, send_cpu, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[ratios.size() / 2];
  std::printf("%d events in %d batches, %d rounds: median ratio %.2f\n", n, batches, rounds, ratio);
  return ratio >= 0.7 ? 0 : 1;
}
