// Measures the state store on a real file: put and get of small records, and outbox cycles
// (one push and its acknowledgement, and batches of 100 pushes with one acknowledgement).
// Usage: store-bench [directory]; the state file is made in a fresh folder inside it.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

// Starts at construction and never stops, so us() can be read more than once; the batch part below
// does so for its two lines.
struct Timer {
  Clock::time_point start = Clock::now();
  double us() const {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
};

// Turns one total into both rates: 2000 operations in 500,000 us print as 250.0 us/op and 4000
// ops/s.
void line(const char* what, int n, double total_us) {
  fmt::print("{:<34} {:>7} ops {:>10.1f} us/op {:>10.0f} ops/s\n", what, n, total_us / n,
             n / (total_us / 1e6));
}

// The index goes into both the id and the time, so no two records hold the same value.
json::Value record(int i) {
  return json::Object{{"session_id", fmt::format("sess-{}", i)},
                      {"scope", "project"},
                      {"roots", json::Array{"/Users/a/proj", "/Users/a/other"}},
                      {"granted_at", 1735689600000 + i}};
}

// Hands ok back unchanged, so a caller can report and branch in one condition.
bool check(bool ok, const char* what) {
  if (!ok) fmt::print(stderr, "store-bench: {} failed\n", what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  // The process id keeps runs that go on at the same time in separate folders, and the final
  // remove_all then takes only this run's files.
  std::filesystem::path dir = base / fmt::format("store-bench-{}", ::getpid());
  auto opened = store::Store::open(dir / "helper.sqlite3");
  if (!opened) {
    fmt::print(stderr, "store-bench: open: {}\n", opened.error().display());
    return 1;
  }
  store::Store& s = *opened;
  int status = 0;
  const int kKeys = 2000;
  const int kCycles = 2000;
  const int kBatches = 50;

  {
    Timer t;
    for (int i = 0; i < kKeys; ++i) {
      if (!check(s.put(fmt::format("local_exec.grant.{}", i), record(i)).has_value(), "put")) {
        status = 1;
        break;
      }
    }
    line("put (new key, one commit each)", kKeys, t.us());
  }
  {
    // Reads back the keys the put loop wrote, so it has to come after it. The outer test catches a
    // store error, the inner has_value a key that is absent.
    Timer t;
    for (int i = 0; i < kKeys; ++i) {
      auto got = s.get<json::Value>(fmt::format("local_exec.grant.{}", i));
      if (!check(got && got->has_value(), "get")) {
        status = 1;
        break;
      }
    }
    line("get", kKeys, t.us());
  }
  {
    Timer t;
    auto keys = s.keys_with_prefix("local_exec.grant.");
    // The exact count holds because the store is new and only the put loop has written under this
    // prefix.
    check(keys && keys->size() == static_cast<std::size_t>(kKeys), "keys_with_prefix");
    line("keys_with_prefix (whole table)", 1, t.us());
  }
  {
    store::OutboxEvent ev{"assistant", json::Object{{"text", std::string(200, 'x')}},
                          "2025-03-01T08:15:30.123Z"};
    // Carries the last local_seq into the next push, and names the one event each cycle
    // acknowledges.
    std::int64_t floor = 0;
    Timer t;
    for (int i = 0; i < kCycles; ++i) {
      auto pushed = s.outbox_push("sess", "run-single", floor, ev);
      if (!check(pushed && !pushed->refused, "push")) {
        status = 1;
        break;
      }
      floor = pushed->local_seq;
      if (!check(s.outbox_ack("run-single", {floor}).has_value(), "ack")) {
        status = 1;
        break;
      }
    }
    line("outbox push + ack (1 event)", kCycles, t.us());

    // The batches use a run id of their own, so the floor starts again from 0 instead of carrying
    // on from run-single.
    floor = 0;
    Timer tb;
    for (int b = 0; b < kBatches; ++b) {
      for (int i = 0; i < 100; ++i) {
        auto pushed = s.outbox_push("sess", "run-batch", floor, ev);
        if (!pushed || pushed->refused) return 1;
        floor = pushed->local_seq;
      }
      // The numbers to acknowledge come from the rows read back, not from the pushes, so the cost
      // of reading a full batch is part of the time.
      auto batch = s.outbox_pending("run-batch", 100);
      if (!batch) return 1;
      std::vector<std::int64_t> seqs;
      for (const auto& row : *batch) seqs.push_back(row.local_seq);
      if (!check(s.outbox_ack("run-batch", seqs).has_value(), "ack batch")) return 1;
    }
    // One operation here is a whole batch, while the next line divides by 5000 events: 500,000 us
    // gives 10,000 us/op and 100 us/event.
    line("outbox 100 push + pending + ack", kBatches, tb.us());
    fmt::print("{:<34} {:>7} events {:>7.1f} us/event\n", "  per event", kBatches * 100,
               tb.us() / (kBatches * 100));
  }

  std::error_code ec;
  // With an error code the removal does not throw on a file system error, and the status of the
  // measurements is still what gets returned.
  std::filesystem::remove_all(dir, ec);
  return status;
}
