// Model lists: entries and labels, the two conversations against a scripted peer on pipes,
// and the listing service with stand-in agents (errors, cache, time limits, leftovers).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "eventually.h"
#include "fake_program.h"
#include "harness/harness_models.h"
#include "harness/model_entry.h"
#include "harness/model_probe.h"
#include "json_literal.h"
#include "local_exec/policy/path_parts.h"
#include "platform/private_dir.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::HarnessKind;
using models::ModelsError;
using testing_support::TempDir;
using testing_support::write_program;

using testing_support::json_of;
std::string text(const json::Value& v) { return json::to_string(v); }

// Names are trimmed, and an entry with only blank ones is rejected. Efforts are trimmed and
// repeats dropped, so " low" adds nothing after "low". A default effort survives only if it is in
// the list. An empty list is kept as [], while a missing one is left out. The text "true" is not
// taken as a boolean.
TEST(ModelEntries, CodexEntries) {
  struct Case {
    const char* entry;
    const char* model;  // nullptr: rejected
  } cases[] = {
      {R"({"model":" m1 ","displayName":"M","isDefault":false})", R"({"id":"m1","display_name":"M","default":false})"},
      {R"({"id":" ","model":""})", nullptr},
      {R"({"id":"a","isDefault":"true","supportedReasoningEfforts":[{"reasoningEffort":"low"},{"reasoningEffort":"high"},)"
       R"({"reasoningEffort":" low"},"x",{}],"defaultReasoningEffort":"high"})",
       R"({"id":"a","supported_efforts":["low","high"],"default_effort":"high"})"},
      {R"({"id":"b","supportedReasoningEfforts":[],"defaultReasoningEffort":"high"})", R"({"id":"b","supported_efforts":[]})"},
      {R"({"id":"c","defaultReasoningEffort":"high","description":"  "})", R"({"id":"c"})"},
  };
  for (const auto& c : cases) {
    auto m = models::codex_entry(json_of(c.entry));
    if (!c.model) {
      EXPECT_FALSE(m) << c.entry;
    } else {
      ASSERT_TRUE(m) << c.entry;
      EXPECT_EQ(text(m->serialize()), c.model) << c.entry;
    }
  }
}

TEST(ModelEntries, ClaudeEntriesAndLabels) {
  // The value "default" sets the default flag. supportsEffort being false overrides the listed
  // levels and gives an empty list, and the label comes from the "currently" part of the
  // description.
  EXPECT_EQ(text(models::claude_entry(json_of(R"({"value":"default","displayName":"Default",)"
                                        R"("description":"Use the default model (currently Alpha 2.5) · for most tasks",)"
                                        R"("supportsEffort":false,"supportedEffortLevels":["low"]})"))
                     ->serialize()),
            R"({"id":"default","display_name":"Default","description":"Use the default model (currently Alpha 2.5) · for most tasks","default":true,"label":"Alpha 2.5","supported_efforts":[]})");
  // Levels given as a string instead of an array are treated as absent, so no supported_efforts
  // appears. With no description, the label is built from the resolved name: claude-x-1 gives "X
  // 1".
  EXPECT_EQ(text(models::claude_entry(json_of(R"({"value":"x","supportedEffortLevels":" low","resolvedModel":"claude-x-1"})"))->serialize()),
            R"({"id":"x","resolved":"claude-x-1","label":"X 1"})");
  // Blanks, non-strings and repeats fall out, and "max " is trimmed.
  EXPECT_EQ(text(models::claude_entry(json_of(R"({"value":"y","supportedEffortLevels":["low"," ","low",3,"max "]})"))->serialize()),
            R"({"id":"y","supported_efforts":["low","max"]})");
  EXPECT_FALSE(models::claude_entry(json_of(R"({"displayName":"no value"})")));

  using O = std::optional<std::string>;
  // A label is taken from the description when it offers a name with a version, and otherwise from
  // the resolved name. There, claude-opus-4-1-20250805 gives "Opus 4.1": the parts after the name
  // become the version and the long trailing number is dropped. A word for the version, a number
  // before the name or a different prefix gives no label.
  struct Case {
    O display, description, resolved, label;
  } cases[] = {
      {"Default", "Use the default model (currently Alpha 2.5) · for most tasks", "claude-alpha-2-5-123", "Alpha 2.5"},
      {"Default", "Use the default model (currently Alpha)", {}, {}},
      {"Beta", "Beta 3 · Fast and light", "claude-beta-3-456", "Beta 3"},
      {"Beta", "Faster than the rest", "claude-beta-3-456", "Beta 3"},
      {"Gamma", "Gamma 4.1 · Deep reasoning", "claude-gamma-4-1", "Gamma 4.1"},
      {{}, {}, "claude-3-5-delta-789", {}},
      {{}, {}, "claude-delta-four", {}},
      {{}, {}, "delta-4", {}},
      {{}, {}, "Claude-delta-4", {}},
      {"gamma", "GAMMA 5 · caps", {}, "GAMMA 5"},
      {"Long", "Long name that goes on and on for 41 chars 1", "claude-long-9", "Long 9"},
      {{}, {}, "claude-opus-4-1-20250805", "Opus 4.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models::claude_label(c.display, c.description, c.resolved), c.label)
        << c.description.value_or("") << " / " << c.resolved.value_or("");
  }
}

TEST(ModelErrors, ExitAndCodexErrors) {
  using K = ModelsError::Kind;
  // The text matches two rules at once, an unknown argument and /login. The first must win, since
  // logging in would not help a program that lacks the option.
  auto exit = models::classify_exit(HarnessKind::ClaudeCode, "2.1.320", "  Error: unexpected argument; run /login\n");
  EXPECT_EQ(exit.kind, K::TooOld);
  EXPECT_EQ(text(exit.details()),
            R"({"code":"HARNESS_OLD","kind":"claude_code","version":"2.1.320","minVersion":"2.1.310","installUrl":"https://docs.anthropic.com/en/docs/claude-code/setup"})");
  // The match ignores case, but the reason keeps the program's own wording, with only the
  // surrounding blanks removed.
  auto login = models::classify_exit(HarnessKind::ClaudeCode, {}, "\n Please RUN /LOGIN first \n");
  EXPECT_EQ(login, ModelsError::not_logged_in("Please RUN /LOGIN first"));
  EXPECT_EQ(text(login.details()), R"({"reason":"Please RUN /LOGIN first"})");
  // Output made only of blanks is replaced by "no output", so the message does not end in nothing.
  EXPECT_EQ(models::classify_exit(HarnessKind::Codex, {}, " \n"),
            ModelsError::unavailable("codex exited without returning the model list: no output"));
  // One character over the limit: 300 are kept and an ellipsis follows.
  std::string long_err(301, 'e');
  EXPECT_EQ(models::classify_exit(HarnessKind::Codex, {}, long_err).reason,
            "codex exited without returning the model list: " + std::string(300, 'e') + "\u2026");

  // -32601 is JSON-RPC's code for an unknown method. It decides the result alone, whatever the
  // message says; the next case reaches the same kind through the message with no code.
  EXPECT_EQ(models::codex_error(json_of(R"({"code":-32601,"message":"whatever"})"), "0.1.0"),
            ModelsError::too_old(HarnessKind::Codex, "0.1.0"));
  EXPECT_EQ(models::codex_error(json_of(R"({"message":"unknown variant `model/list`"})"), {}).kind, K::TooOld);
  // Unlike the reason taken from a program's exit, this one keeps its surrounding blanks.
  EXPECT_EQ(models::codex_error(json_of(R"({"message":" Not Authenticated "})"), {}),
            ModelsError::not_logged_in(" Not Authenticated "));
  // An error that is not even an object must still produce a usable result, here with an empty
  // message.
  EXPECT_EQ(models::codex_error(json_of("null"), {}), ModelsError::unavailable("codex app-server returned an error: "));
  EXPECT_EQ(text(ModelsError::not_installed(HarnessKind::Codex).details()),
            R"({"code":"HARNESS_NOT_INSTALLED","kind":"codex","installUrl":"https://github.com/openai/codex"})");
}

// A peer on the far side of two pipes, answering each line the probe writes with the lines its
// script gives; it records what it was sent.
class PipePeer {
 public:
  using Script = std::function<std::vector<std::string>(const json::Value& request)>;

  // Each pipe is split between two owners: input_ and output_ take the probe's ends, while the
  // thread holds the other two and closes them when it stops. Close-on-exec keeps a spawned
  // program from inheriting an end, which would hold off the end of file.
  explicit PipePeer(Script script) {
    int to_peer[2], from_peer[2];
    EXPECT_EQ(::pipe2(to_peer, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_peer, O_CLOEXEC), 0);
    input_ = std::make_unique<proc::WritePipe>(to_peer[1]);
    output_ = std::make_unique<proc::ReadPipe>(from_peer[0]);
    thread_ = std::thread([this, script = std::move(script), in = to_peer[0], out = from_peer[1]] {
      std::string buf;
      char chunk[4096];
      bool open = true;
      while (open) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one, so each complete line is handled and
        // the rest waits in buf for the next read.
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          {
            // Recorded before the script answers, so by the time the probe has a reply, seen()
            // already contains the request that caused it.
            std::lock_guard lock(m_);
            seen_.push_back(line);
          }
          auto replies = script(json_of(line));
          for (auto& r : replies) {
            // A script returns this word to hang up; the replies after it in the same list are not
            // sent.
            if (r == "<close>") {
              open = false;
              break;
            }
            r += '\n';
            if (::write(out, r.data(), r.size()) < 0) open = false;
          }
        }
      }
      ::close(in);
      ::close(out);
    });
  }
  ~PipePeer() {
    // The order matters: the thread may be blocked reading, and only closing the write end gives
    // it end of file. Joining first would wait forever. output_ is still open meanwhile, so late
    // replies have somewhere to go.
    input_.reset();
    thread_.join();
  }

  // Good for one conversation per peer, because the input is closed at the end. The limit keeps a
  // stuck probe from hanging the test and is reported as "test limit", which tells it apart from
  // the probe's own errors.
  models::ProbeOutcome run(bool codex) {
    return rt::block_on([this, codex]() -> asio::awaitable<models::ProbeOutcome> {
      proc::LineReader lines(*output_);
      auto talk = rt::with_timeout(5000ms, models::run_probe(codex, input_.get(), lines, "0.9.0"));
      auto outcome = co_await std::move(talk);
      input_->close();
      if (!outcome) co_return ModelsError::timeout("test limit");
      co_return std::move(*outcome);
    }());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::unique_ptr<proc::WritePipe> input_;
  std::unique_ptr<proc::ReadPipe> output_;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> seen_;
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : rt_(2, 1) { rt_.start(); }
  rt::Runtime rt_;
};

// An outcome that is not a list gives no ids, so a comparison with expected ids fails normally
// instead of throwing.
std::vector<std::string> ids(const models::ProbeOutcome& o) {
  std::vector<std::string> out;
  if (auto* l = std::get_if<models::Listed>(&o)) {
    for (auto& m : l->models) out.push_back(m.id);
  }
  return out;
}

// data and cursor are pasted in as raw JSON, so a text cursor needs its own quotes and the last
// page passes null.
std::string page(int id, const std::string& data, const std::string& cursor) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":{"data":[)" + data + R"(],"nextCursor":)" + cursor + "}}";
}

TEST_F(ProbeTest, CodexPagesWithCursors) {
  PipePeer peer([](const json::Value& req) -> std::vector<std::string> {
    const json::Value* m = req.find("method");
    if (!m || !m->is_string()) return {"<close>"};
    if (m->as_string() == "initialize") {
      // Noise comes before the real answer: a message with a method, an id given as text, a line
      // that is not JSON and an id written 1.0. None of it may derail the conversation.
      return {R"({"method":"note","id":1})", R"({"id":"1","result":{}})", "not json", R"({"id":1.0,"result":{}})",
              R"({"id":1,"result":{"userAgent":"x"}})"};
    }
    // This message has no id and expects no reply, so the peer stays silent and the probe must go
    // on by itself.
    if (m->as_string() == "initialized") return {};
    std::int64_t id = static_cast<std::int64_t>(req.find("id")->as_u64());
    // Only the boolean true hides a model, so "h" goes and "s" stays. The cursor's blanks are
    // trimmed, which shows in the next request as "C".
    if (id == 2) return {page(2, R"({"id":"a"},{"id":"h","hidden":true},{"id":"s","hidden":"true"})", R"(" C ")")};
    return {page(3, R"({"model":"b","hidden":false})", "null")};
  });
  auto outcome = peer.run(true);
  EXPECT_EQ(ids(outcome), (std::vector<std::string>{"a", "s", "b"}));
  auto seen = peer.seen();
  // One initialize, one notification and two pages: the null cursor must stop the probe from
  // asking for a third.
  ASSERT_EQ(seen.size(), 4u) << seen[0] << "\n" << seen[1];
  EXPECT_EQ(seen[0],
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quovanta_tandrel","title":null,"version":"0.1.0"},"capabilities":null}})");
  EXPECT_EQ(seen[1], R"({"method":"initialized"})");
  EXPECT_EQ(seen[2], R"({"id":2,"method":"model/list","params":{}})");
  EXPECT_EQ(seen[3], R"({"id":3,"method":"model/list","params":{"cursor":"C"}})");
}

TEST_F(ProbeTest, CodexStopsAfterTwentyPagesAndReportsAPageError) {
  PipePeer endless([](const json::Value& req) -> std::vector<std::string> {
    if (!req.find("id")) return {};
    auto id = static_cast<int>(req.find("id")->as_u64());
    if (id == 1) return {R"({"id":1,"result":{}})"};
    // The cursor never runs out, so only the probe's own page limit can end this. Request 1 is
    // initialize, so the twenty pages have the ids 2 to 21, and the models are m2 to m21.
    return {page(id, R"({"id":"m)" + std::to_string(id) + R"("})", R"("more")")};
  });
  auto outcome = endless.run(true);
  auto got = ids(outcome);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "m2");
  EXPECT_EQ(got.back(), "m21");

  PipePeer failing([](const json::Value& req) -> std::vector<std::string> {
    if (!req.find("id")) return {};
    auto id = static_cast<int>(req.find("id")->as_u64());
    if (id == 1) return {R"({"id":1,"result":{}})"};
    // Requests 2 and 3 succeed before this one fails. Their models are discarded: the result is
    // the error, not a partial list.
    if (id == 4) return {R"({"id":4,"error":{"code":-1,"message":"please login again"}})"};
    return {page(id, R"({"id":"x"})", R"("c")")};
  });
  EXPECT_EQ(std::get<ModelsError>(failing.run(true)), ModelsError::not_logged_in("please login again"));

  PipePeer no_data([](const json::Value& req) -> std::vector<std::string> {
    if (!req.find("id")) return {};
    auto id = static_cast<int>(req.find("id")->as_u64());
    if (id == 1) return {R"({"id":1,"result":{}})"};
    // data is present but is an object, which counts the same as having none.
    return {R"({"id":2,"result":{"data":{}}})"};
  });
  EXPECT_EQ(std::get<ModelsError>(no_data.run(true)), ModelsError::unavailable("The codex model/list result has no data"));

  // The peer hangs up after a reply whose id is text, so the talk finishes as Ended, not as an
  // error: why the agent stopped is left for the caller to work out.
  PipePeer string_id([](const json::Value&) -> std::vector<std::string> { return {R"({"id":"1","result":{}})", "<close>"}; });
  EXPECT_TRUE(std::holds_alternative<models::Ended>(string_id.run(true)));
}

TEST_F(ProbeTest, ClaudeInitializeAnswer) {
  auto answer = [](const std::string& response) {
    // Captures the text by value, because the peer's thread calls this after answer has returned.
    return [response](const json::Value&) -> std::vector<std::string> {
      return {R"({"type":"system","subtype":"init"})", "warning banner",
              R"({"type":"control_response","response":{"request_id":"other","subtype":"success","response":{"models":[]}}})",
              R"({"type":"control_response","response":{"request_id":"zv_models_1",)" + response + "}}"};
    };
  };
  // The peer first sends an empty list for another request id, so getting two models shows that
  // replies are matched by id. The entry without a value is skipped and does not spoil the rest.
  PipePeer ok(answer(R"("subtype":"success","response":{"models":[{"value":"default"},{"nope":1},{"value":"opus"}]})"));
  EXPECT_EQ(ids(ok.run(false)), (std::vector<std::string>{"default", "opus"}));
  EXPECT_EQ(ok.seen().at(0), R"({"type":"control_request","request_id":"zv_models_1","request":{"subtype":"initialize"}})");

  PipePeer logged_out(answer(R"("subtype":"error","error":"Not Logged In · Please run /login")"));
  EXPECT_EQ(std::get<ModelsError>(logged_out.run(false)), ModelsError::not_logged_in("Not Logged In · Please run /login"));
  // With no error text from the agent, "initialize failed" fills the gap.
  PipePeer failed(answer(R"("subtype":"error")"));
  EXPECT_EQ(std::get<ModelsError>(failed.run(false)),
            ModelsError::unavailable("Claude Code initialize returned an error: initialize failed"));
  // A success without a models array is an error, whereas an empty array is a valid list.
  PipePeer empty(answer(R"("subtype":"success")"));
  EXPECT_EQ(std::get<ModelsError>(empty.run(false)),
            ModelsError::unavailable("The Claude Code initialize response has no models"));
  PipePeer gone([](const json::Value&) -> std::vector<std::string> { return {"<close>"}; });
  EXPECT_TRUE(std::holds_alternative<models::Ended>(gone.run(false)));
}

// The listing service with stand-in agents in a folder of their own.
class ListingTest : public ::testing::Test {
 protected:
  ListingTest() : rt_(3, 2) { rt_.start(); }

  // The two limits are separate: the first bounds the "--version" check and the second the query.
  // Only the test's own folder is searched, so a real agent on the machine is never started.
  std::shared_ptr<harness::HarnessModels> service(std::chrono::milliseconds version_limit = 5s,
                                                 std::chrono::milliseconds probe_limit = 5s) {
    harness::DetectOptions o;
    o.search_dirs = {tmp_ / "bin"};
    o.timeout = version_limit;
    return std::make_shared<harness::HarnessModels>(o, probe_limit, 600s);
  }
  // A claude that answers "--version" and otherwise runs `body`; each query start is counted.
  void claude(const std::string& body, const std::string& version = "2.1.320") {
    // Writing the script again replaces the agent for later calls in the same test. The line in
    // "starts" is added after the "--version" branch has exited, so version checks are not
    // counted.
    write_program(tmp_ / "bin", "claude",
                  "if [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\necho x >> " +
                      (tmp_ / "starts").string() + "\n" + body);
  }
  int starts() {
    // Before the first query the file does not exist; the read then fails at once and the count is
    // 0.
    std::ifstream in(tmp_ / "starts");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
  std::expected<harness::ModelsResult, ModelsError> list(harness::HarnessModels& s, HarnessKind k, bool refresh = false) {
    return rt::block_on(s.list(k, refresh));
  }

  rt::Runtime rt_;
  TempDir tmp_;
};

TEST_F(ListingTest, AgentFailuresBecomeErrors) {
  auto s = service();
  claude("echo 'Invalid API key · Run /login' >&2; exit 1");
  EXPECT_EQ(list(*s, HarnessKind::ClaudeCode).error(), ModelsError::not_logged_in("Invalid API key · Run /login"));
  // 2.1.320 passes the version check, so here it is the complaint about the argument that makes
  // the agent too old.
  claude("echo \"error: unexpected argument '--input-format' found\" >&2; exit 2");
  EXPECT_EQ(list(*s, HarnessKind::ClaudeCode).error(), ModelsError::too_old(HarnessKind::ClaudeCode, "2.1.320"));
  claude("exit 0");
  EXPECT_EQ(list(*s, HarnessKind::ClaudeCode).error(),
            ModelsError::unavailable("claude exited without returning the model list: no output"));
  // The same body gave "unavailable" just above, so this result can only come from the version.
  claude("exit 0", "2.1.309");
  auto old = list(*s, HarnessKind::ClaudeCode).error();
  EXPECT_EQ(old, ModelsError::too_old(HarnessKind::ClaudeCode, "2.1.309"));
  EXPECT_EQ(std::string(old.message()), "harness too old to list models");

  EXPECT_EQ(list(*s, HarnessKind::Codex).error(), ModelsError::not_installed(HarnessKind::Codex));
  // pi is not in the folder yet, and still the answer is not "not installed": a kind with no way
  // to list models says so first. Adding the program below does not change that.
  EXPECT_EQ(list(*s, HarnessKind::Pi).error(),
            ModelsError::unavailable("pi has no official way to list models without starting a session or using tokens"));
  write_program(tmp_ / "bin", "pi", "echo pi 1.0.0");
  EXPECT_EQ(list(*s, HarnessKind::Pi).error().kind, ModelsError::Kind::Unavailable);
}

// The agent reads settings and instructions from where it runs: the query runs it in an empty
// folder of the helper's own (closed to others, hidden from the sandbox), never in the shared
// temporary folder a read-only command may write.
TEST_F(ListingTest, TheQueryRunsInAFolderOfTheHelpersOwn) {
  auto s = service();
  // pwd -P prints the folder with links resolved, and ls -A would add a line for anything in it.
  // The file holding the path and nothing more therefore proves that the folder was empty.
  claude("pwd -P > " + (tmp_ / "cwd").string() + "; ls -A >> " + (tmp_ / "cwd").string() + "; exit 0");
  EXPECT_EQ(list(*s, HarnessKind::ClaudeCode).error().kind, ModelsError::Kind::Unavailable);
  const auto folder = private_dir::folder("probe");
  ASSERT_TRUE(folder);
  EXPECT_EQ(testing_support::read_file(tmp_ / "cwd"), fs::canonical(*folder).string() + "\n");
  // Exactly 0700: the owner has full access, and group and others have none.
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(policy::path_starts_with(*folder, *private_dir::root()));
}

TEST_F(ListingTest, TimeLimitsEndTheWholeGroup) {
  // The query never answers and has a child of its own in its group.
  claude("sleep 30 & echo $! > " + (tmp_ / "pid").string() + "\nwait");
  auto start = std::chrono::steady_clock::now();
  // The version limit is generous and the query limit short, so only the query can run out of
  // time. The message gives the 300 ms as 0.3 seconds.
  auto s = service(5s, 300ms);
  EXPECT_EQ(list(*s, HarnessKind::ClaudeCode).error(),
            ModelsError::timeout("claude_code did not return the model list within 0.3 seconds; the query process was ended"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The child was started by the agent, not by the service, so its end shows that the whole group
  // was signalled.
  pid_t left = testing_support::read_pid(tmp_ / "pid");
  EXPECT_GT(left, 0);
  EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::process_running(left); }));

  // "--version" that never ends within the limit.
  write_program(tmp_ / "bin", "claude", "echo 2.1.320; exec sleep 30");
  // The limits are swapped, so this time the version check runs out. The version was printed
  // before the limit, but the program did not end, and so it does not count.
  auto slow = service(200ms, 5s);
  EXPECT_EQ(list(*slow, HarnessKind::ClaudeCode).error(),
            ModelsError::unavailable("Cannot get the Claude Code version (--version printed nothing or timed out)"));
}

TEST_F(ListingTest, GoodListsAreCachedPerKind) {
  // The script answers one request and then waits in a second read, which returns when its input
  // is closed. The agent is therefore still running when its list arrives, and the service has to
  // finish the conversation.
  claude(R"(read line
echo '{"type":"control_response","response":{"request_id":"zv_models_1","subtype":"success","response":{"models":[{"value":"default","displayName":"Default"}]}}}'
read rest)");
  auto s = service();
  auto first = list(*s, HarnessKind::ClaudeCode);
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_FALSE(first->cached);
  // Only the beginning is compared, because fetched_at changes from run to run.
  EXPECT_TRUE(text(first->serialize())
                  .starts_with(R"({"kind":"claude_code","models":[{"id":"default","display_name":"Default","default":true}],"fetched_at":)"))
      << text(first->serialize());
  auto second = list(*s, HarnessKind::ClaudeCode);
  EXPECT_TRUE(second->cached);
  // A cached answer keeps the time of the query it came from, so a reader can tell how old the
  // list is.
  EXPECT_EQ(second->fetched_at, first->fetched_at);
  EXPECT_EQ(starts(), 1);
  auto fresh = list(*s, HarnessKind::ClaudeCode, true);
  EXPECT_FALSE(fresh->cached);
  EXPECT_EQ(starts(), 2);

  // A failed refresh keeps the older list.
  claude("exit 0");
  // The refresh itself reports the failure, and the next plain call still gets the earlier list.
  EXPECT_FALSE(list(*s, HarnessKind::ClaudeCode, true));
  EXPECT_TRUE(list(*s, HarnessKind::ClaudeCode)->cached);

  // Two calls at once on a fresh service start the agent once.
  claude(R"(read line
echo '{"type":"control_response","response":{"request_id":"zv_models_1","subtype":"success","response":{"models":[]}}}'
read rest)");
  auto other = service();
  // The file still has the lines of the earlier queries, so the check below counts from here.
  int before = starts();
  // Both calls go to one service whose cache is empty. One runs the query and the other waits for
  // its list, but which is which is not fixed, so the test asks only that the cached flags differ.
  // It also shows that an empty list is cached like any other.
  auto a = rt::spawn_future(other->list(HarnessKind::ClaudeCode, false));
  auto b = rt::spawn_future(other->list(HarnessKind::ClaudeCode, false));
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->cached, rb->cached);
  EXPECT_EQ(starts(), before + 1);
}

}  // namespace
