// The real binary killed by SIGKILL at each step of a local run's events and forwarded messages,
// then started again on the same data folder: every event reaches the server once and in order,
// and every message the agent once, but for one whose hand-over the kill cut after recording it.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "fake_program.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_run_fixture.h"
#include "process_table.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::Reply;

// What the server keeps of the uploads: an event is known by its run and number, so a second
// copy of one it has is the same event again, not a new one.
struct ServerLog {
  struct Event {
    std::string run_id;
    std::int64_t local_seq = 0;
    std::string envelope;
  };
  std::vector<Event> events;  // in the order first received
  std::vector<std::string> faults;

  explicit ServerLog(const std::vector<testing_support::RecordedRequest>& requests) {
    std::map<std::pair<std::string, std::int64_t>, std::string> known;
    for (const auto& r : requests) {
      if (r.method != "POST" || r.path() != "/v1/sessions/S1/local-events") continue;
      auto body = json::parse(r.body);
      if (!body) {
        faults.push_back("a body that is not JSON: " + r.body);
        continue;
      }
      const std::string run = body->find("run_id")->as_string();
      for (const auto& e : body->find("events")->as_array()) {
        const json::Value* seq = e.find("local_seq");
        Event got{run, seq->is_u64() ? static_cast<std::int64_t>(seq->as_u64()) : seq->as_i64(), json::to_string(e)};
        if (e.find("run_id")->as_string() != run) faults.push_back("posted under another run: " + got.envelope);
        auto [at, fresh] = known.emplace(std::pair{run, got.local_seq}, got.envelope);
        if (fresh) {
          events.push_back(std::move(got));
        } else if (at->second != got.envelope) {
          faults.push_back("one number, two events: " + at->second + " and " + got.envelope);
        }
      }
    }
  }
  std::size_t count(const std::string& part) const {
    std::size_t n = 0;
    for (const auto& e : events) n += e.envelope.find(part) != std::string::npos;
    return n;
  }
};

// Where the first helper dies: a step of storing, posting or acknowledging events, or of
// handing a message to the agent and storing its echo; and how often the run's first message
// reaches the agent then.
struct Step {
  const char* name;
  std::size_t first_message = 1;
  // Held at the step (on the blocking pool) until the agent has read the first message, so that
  // the kill comes after that hand-over rather than racing it.
  bool pause = false;
};

class LocalRunCrash : public local_run_e2e::LocalRunE2e, public ::testing::WithParamInterface<Step> {
 protected:
  LocalRunCrash() {
    // The agent answers each message it reads, so that its output is stored around the hand-overs.
    scenario({R"({"until":"hello"})",
              R"({"out":{"type":"assistant","message":{"id":"a1","content":[{"type":"text","text":"one"}]}}})",
              R"({"until":"second"})",
              R"({"out":{"type":"assistant","message":{"id":"a2","content":[{"type":"text","text":"two"}]}}})",
              R"({"eof":true})"});
  }
};

const std::string kStart = R"({"session_id":"S1","harness":"claude_code",)"
                           R"("initial_message":{"clientMsgId":"m1","session_id":"S1","text":"hello"}})";

TEST_P(LocalRunCrash, EveryEventReachesTheServerOnceAndEveryMessageTheAgentOnce) {
  const std::string step = GetParam().name;
  // The first upload is answered once the agent has the first message.
  auto gate = std::make_shared<testing_support::ReplyGate>();
  server_.push("POST", "/v1/sessions/S1/local-events", Reply::held(gate, Reply::json(200, "{}")));
  const fs::path paused = tmp_ / "paused";
  {
    std::map<std::string, std::string> env{{"TANDREL_CRASH_AT", step}};
    if (GetParam().pause) env.emplace("TANDREL_CRASH_PAUSE", step + "=" + paused.string());
    auto d = start(TANDREL_BINARY, {}, std::move(env));
    auto ws = forward();
    ASSERT_TRUE(ws) << d->process().stderr_text();
    // Sent without waiting for answers, which a helper killed on the way never gives.
    d->process().send_line(R"({"id":900,"method":"local_run.start","params":)" + kStart + "}");
    auto exited = [&] { return !testing_support::process_running(d->process().pid()); };
    if (GetParam().pause) ASSERT_TRUE(eventually([&] { return fs::exists(paused); }, 15s)) << d->process().stderr_text();
    ASSERT_TRUE(eventually([&] { return input_count("hello") > 0 || exited(); }, 15s)) << d->process().stderr_text();
    gate->open();
    fs::remove(paused);
    // A message from the cloud, where the kill is one of its steps.
    if (step.starts_with("message.") && !exited()) ws->send_text(forward_of(5, "m2", "second"));
    auto status = d->process().wait(20s);
    ASSERT_TRUE(status) << "not killed at " << step << ": " << d->process().stderr_text();
    ASSERT_EQ(*status, 128 + SIGKILL) << d->process().stderr_text();
  }
  // The agent outlives the helper and reads what was handed to it to the end; a later start
  // would end it.
  ASSERT_TRUE(eventually([&] { return testing_support::running_with((tmp_ / "bin" / "claude").string()) == 0; }, 10s));

  // The next start registers the run again; the server forwards the message again with its seq,
  // then a new one.
  server_.on("POST", "/v1/sessions/S1/local-runs", Reply::json(201, R"({"run_id":"r-2","control_epoch":3})"));
  auto d = start();
  auto ws = forward();
  ASSERT_TRUE(ws) << d->process().stderr_text();
  ASSERT_NE(d->call("local_run.start", kStart).find(R"("run_id":"r-2")"), std::string::npos) << d->process().stderr_text();
  ws->send_text(forward_of(5, "m2", "second"));
  ws->send_text(forward_of(6, "m3", "third"));
  ASSERT_TRUE(eventually([&] { return ServerLog(server_.requests()).count(R"("clientMsgId":"m3")") > 0; }, 15s))
      << d->process().stderr_text();
  ASSERT_TRUE(eventually([&] { return input_count(R"("content":"third")") > 0; }, 10s));
  std::string status;
  ASSERT_TRUE(eventually([&] {
    status = d->call("local_run.status");
    return status.find(R"("pending":0,)") != std::string::npos;
  }, 10s)) << status;

  const ServerLog log(server_.requests());
  for (const auto& f : log.faults) ADD_FAILURE() << f;
  // Each run's events in their order, numbered from 1 without a gap, the first run's before the
  // second's.
  std::map<std::string, std::int64_t> last;
  bool second = false;
  for (const auto& e : log.events) {
    EXPECT_EQ(e.local_seq, last[e.run_id] + 1) << e.envelope;
    last[e.run_id] = e.local_seq;
    if (e.run_id == "r-2") second = true;
    EXPECT_FALSE(second && e.run_id != "r-2") << "after the second run's events: " << e.envelope;
  }
  EXPECT_EQ(log.count(R"("role":"user","clientMsgId":"m2")"), 1u);
  EXPECT_EQ(log.count(R"("role":"user","clientMsgId":"m3")"), 1u);
  EXPECT_EQ(input_count(R"("content":"hello")"), GetParam().first_message);
  EXPECT_EQ(input_count(R"("content":"second")"), 1u);
  EXPECT_EQ(input_count(R"("content":"third")"), 1u);

  EXPECT_EQ(d->call("local_run.stop", R"({"session_id":"S1"})"), R"({"result":{}})");
  d->process().close_stdin();
  ASSERT_TRUE(d->process().wait(20s));
  auto store = store::Store::open(tmp_ / "data" / "helper.sqlite3");
  ASSERT_TRUE(store);
  auto rows = store->outbox_unsent_by_session("S1");
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) EXPECT_NE(r.run_id, "r-1") << "left unsent: " << r.envelope;
}

// A hand-over is recorded before it is made, so that none is made twice: one that a kill cut
// between its record and its write is not made again.
INSTANTIATE_TEST_SUITE_P(Steps, LocalRunCrash,
                         ::testing::Values(Step{"outbox.stored", 1, true}, Step{"uplink.posted"}, Step{"uplink.acked"},
                                           Step{"message.recorded", 0}, Step{"message.handed"}, Step{"message.echoed"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
