// Draining 10,000 stored run events to the loopback fake server (read, post, acknowledge, in
// batches of 100, each acknowledgement written while the next batch is posted) against posting the same 100 batch bodies with the server client alone, in
// the same run; prints the ratio and fails below 0.7. Run by hand, not a test.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fake_server.h"
#include "json/parse.h"
#include "local_runs/uplink.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "temp_dir.h"
#include "zorvick/client.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  rt::Runtime runtime(2, 1);
  runtime.start();
  testing_support::TempDir tmp;
  testing_support::FakeServer server;
  server.on("POST", "/v1/sessions/S1/local-events", testing_support::Reply::json(200, "{}"));
  auto opened = std::getenv("BENCH_MEMORY") ? store::Store::memory() : store::Store::open(tmp.path() / "state.sqlite3");
  if (!opened) return 2;
  auto store = std::make_shared<store::SharedStore>(std::move(*opened));
  auto zv = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server.base_url(), std::nullopt), store);
  const std::uint64_t far = zorvick::now_ms() + 3'600'000;
  if (!rt::block_on(zv->set_credentials("tok", far, std::string("u1")))) return 2;

  auto uplink = std::make_shared<local_runs::LocalEventUplink>(zv, store, "S1", local_runs::LocalRun{"r1", 3},
                                                               rt::Sender<local_runs::LocalRunEvent>(), rt::system_clock());
  const std::string text(400, 't');
  for (int i = 0; i < n; ++i) {
    if (!uplink->push("message", json::Object{{"message_id", "m" + std::to_string(i)}, {"role", "assistant"}, {"text", text}})) return 2;
  }
  // The client's connection and route are set up before either side is timed.
  if (!rt::block_on(zv->send(zorvick::Method::Post, "/v1/warm-up", json::Object{}, {}))) return 2;
  const std::size_t warm = server.requests().size();
  auto start = Clock::now();
  // What the uplink task does with pending rows: batch after batch, each acknowledged durably.
  const local_runs::FlushOutcome drained = rt::block_on(uplink->drain());
  const double drain_s = seconds_since(start);
  if (drained.kind != local_runs::FlushOutcome::Kind::Idle || drained.count != static_cast<std::size_t>(n)) return 2;
  if (store->lock()->outbox_count("r1", store::kPending).value_or(-1) != 0) return 2;
  const int batches = static_cast<int>(server.requests().size() - warm);

  std::vector<json::Value> bodies;
  auto requests = server.requests();
  for (std::size_t i = warm; i < requests.size(); ++i) bodies.push_back(*json::parse(requests[i].body));
  start = Clock::now();
  for (const auto& body : bodies) {
    auto sent = rt::block_on(zv->send(zorvick::Method::Post, "/v1/sessions/S1/local-events", body, {}));
    if (!sent || sent->status != 200) return 2;
  }
  const double send_s = seconds_since(start);
  const double ratio = send_s / drain_s;
  std::printf("%d events in %d batches: drain %.3f s, posting the bodies alone %.3f s, ratio %.2f\n", n, batches,
              drain_s, send_s, ratio);
  return ratio >= 0.7 ? 0 : 1;
}
