// The helper binary over pipes, as the desktop drives it: replies, refusals, ordering of lines,
// signals and the end of input.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "helper_process.h"

namespace {

using testing_support::HelperProcess;

// Moves `env` into the process description and hands the handle back by value, so a test that
// calls this in a loop talks to a separate process each round and carries no protocol state over.
HelperProcess start(std::map<std::string, std::string> env = {}) {
  return HelperProcess({TANDREL_BINARY, std::move(env), {"TANDREL_LOG"}});
}

TEST(HostE2E, PingAnswersWithProtocolOne) {
  auto h = start();
  h.send_line(R"({"id":1,"method":"helper.ping"})");
  EXPECT_EQ(h.read_line(), R"({"id":1,"result":{"pong":true,"protocol":1}})");
}

TEST(HostE2E, MalformedAndMethodlessLinesGetTheirRefusals) {
  struct Case {
    std::string line;
    std::string reply;
  };
  // The columns follow from the input: `{} x` goes wrong at its fourth character, and the unclosed
  // shutdown line ends after 34. A line that yields no id is answered with null, while the object
  // with id 7 parsed, so its refusal keeps the id.
  const std::vector<Case> cases = {
      {"{} x", R"({"id":null,"error":{"code":"PARSE_ERROR","message":"trailing characters at line 1 column 4"}})"},
      {"{", R"({"id":null,"error":{"code":"PARSE_ERROR","message":"EOF while parsing an object at line 1 column 1"}})"},
      {R"({"id":3,"method":"helper.shutdown")", R"({"id":null,"error":{"code":"PARSE_ERROR","message":"EOF while parsing an object at line 1 column 34"}})"},
      {"{}", R"({"id":null,"error":{"code":"INVALID_ARGUMENT","message":"missing method"}})"},
      {"[1,2]", R"({"id":null,"error":{"code":"INVALID_ARGUMENT","message":"missing method"}})"},
      {"\"helper.ping\"", R"({"id":null,"error":{"code":"INVALID_ARGUMENT","message":"missing method"}})"},
      {R"({"id":7,"method":5})", R"({"id":7,"error":{"code":"INVALID_ARGUMENT","message":"missing method"}})"},
      {R"({"method":"helper.ping"})", R"({"id":null,"result":{"pong":true,"protocol":1}})"},
      {"\xc2\xa0 {\"id\":8,\"method\":\"helper.ping\"}\t ", R"({"id":8,"result":{"pong":true,"protocol":1}})"},
      {"bad \xff bytes", R"({"id":null,"error":{"code":"PARSE_ERROR","message":"stream did not contain valid UTF-8"}})"},
  };
  auto h = start();
  for (const Case& c : cases) {
    // One process takes the cases in turn. Many replies carry a null id, so reading before the
    // next send is what ties a reply to its line.
    h.send_line(c.line);
    EXPECT_EQ(h.read_line(), c.reply) << c.line;
  }
}

TEST(HostE2E, BlankLinesGetNoReply) {
  auto h = start();
  // Four blank lines, the last holding a multi-byte UTF-8 character instead of ASCII whitespace.
  // Silence can't be waited for, so a ping follows: a reply to a blank line would be read in place
  // of the pong.
  h.write("\n   \t\n\r\n\xe3\x80\x80\n");
  h.send_line(R"({"id":2,"method":"helper.ping"})");
  EXPECT_EQ(h.read_line(), R"({"id":2,"result":{"pong":true,"protocol":1}})");
  h.close_stdin();
  EXPECT_EQ(h.read_line(), std::nullopt);
  EXPECT_EQ(h.wait(), 0);
}

TEST(HostE2E, IdsOfEveryKindComeBackUnchanged) {
  // 18446744073709551615 is 2^64-1, which neither a signed 64-bit integer nor a double holds
  // exactly. The last id has `z` before `a`, so a helper that sorted object keys would fail.
  const std::vector<std::string> ids = {"0", "-5", "18446744073709551615", "1.5", "\"a\\\"b\"", "\"\xe4\xb8\xad\"",
                                        "true", "null", "[1,{\"a\":[]}]", "{\"z\":1,\"a\":2}"};
  auto h = start();
  for (const auto& id : ids) h.send_line(R"({"method":"helper.ping","id":)" + id + "}");
  std::set<std::string> got;
  for (std::size_t i = 0; i < ids.size(); ++i) got.insert(h.read_line().value_or("<none>"));
  for (const auto& id : ids) {
    EXPECT_TRUE(got.count(R"({"id":)" + id + R"(,"result":{"pong":true,"protocol":1}})")) << id;
  }
}

TEST(HostE2E, MethodsNeedInitialisationFirst) {
  auto h = start();
  // Unknown and wrongly cased names get the same refusal as real ones, so initialisation is
  // checked before the name is looked up.
  for (std::string method : {"devices.list", "helper.shutdown", "nope.nothing", "Helper.Ping", "sync.now", "auth.clear"}) {
    h.send_line(R"({"id":"x","method":")" + method + R"("})");
    EXPECT_EQ(h.read_line(), R"({"id":"x","error":{"code":"NOT_INITIALIZED","message":"call helper.init first"}})")
        << method;
  }
  // The helper keeps serving after a refused shutdown.
  h.send_line(R"({"id":9,"method":"helper.ping"})");
  EXPECT_EQ(h.read_line(), R"({"id":9,"result":{"pong":true,"protocol":1}})");
}

TEST(HostE2E, ManyConcurrentRepliesStayWholeLines) {
  auto h = start();
  constexpr int kRequests = 20000;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"method":"helper.ping"})" "\n";
  h.write(batch);
  // Input stays open until every reply is read: at the end of input the helper gives its writer
  // only 200 ms, which replies still queued for a slow reader would not survive.
  std::set<int> seen;
  for (int i = 0; i < kRequests; ++i) {
    auto line = h.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(line) << "after " << i << " replies";
    const std::string prefix = R"({"id":)";
    const std::string suffix = R"(,"result":{"pong":true,"protocol":1}})";
    ASSERT_TRUE(line->starts_with(prefix) && line->ends_with(suffix)) << *line;
    // The prefix has 6 characters and the suffix 37, so a 46-character line leaves 3 for the id,
    // such as 123. A repeated id would leave the set short of `kRequests`.
    seen.insert(std::stoi(line->substr(prefix.size(), line->size() - prefix.size() - suffix.size())));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests));
  h.close_stdin();
  EXPECT_EQ(h.read_line(), std::nullopt) << "no line beyond the replies";
  EXPECT_EQ(h.wait(), 0);
}

TEST(HostE2E, SignalsEndTheProcessWithTheirStatus) {
  struct Case {
    int sig;
    int status;
    const char* name;
  };
  // The statuses are 128 plus the signal number: 15 gives 143, 2 gives 130 and 1 gives 129. A
  // process killed outright can be reported the same way, so the stop record is checked too.
  for (const Case& c : {Case{SIGTERM, 143, "TERM"}, Case{SIGINT, 130, "INT"}, Case{SIGHUP, 129, "HUP"}}) {
    auto h = start();
    h.send_line(R"({"id":1,"method":"helper.ping"})");
    ASSERT_TRUE(h.read_line().has_value());  // the loop runs, so the signals are registered
    h.signal(c.sig);
    EXPECT_EQ(h.wait(), c.status) << c.name;
    EXPECT_NE(h.stderr_text().find(std::string("reason=signal sig=") + c.name), std::string::npos);
  }
}

TEST(HostE2E, EndOfInputStopsWithStatusZeroAndRecordsWhy) {
  auto h = start();
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
  std::string err = h.stderr_text();
  EXPECT_NE(err.find("helper_stop pid="), std::string::npos) << err;
  EXPECT_NE(err.find("reason=stdin_closed uptime_s=0"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST(HostE2E, ExitIsBoundedWhenTheWriterIsStuck) {
  auto h = start();
  std::string batch;
  // A reply is 45 bytes with its newline, so 30,000 make about 1.35 MB, against a usual Linux pipe
  // capacity of 64 KiB.
  for (int i = 0; i < 30000; ++i) batch += R"({"id":1,"method":"helper.ping"})" "\n";
  h.write(batch);  // far more replies than the pipe holds; nobody reads them
  h.close_stdin();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(h.wait(std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(HostE2E, DesktopThatStopsReadingDoesNotStopTheHelper) {
  auto h = start();
  h.send_line(R"({"id":1,"method":"helper.ping"})");
  ASSERT_TRUE(h.read_line().has_value());
  h.close_stdout_for_test();
  // Writing to a pipe without a reader raises SIGPIPE or fails with EPIPE; the exit status 0 below
  // shows that neither ended the helper.
  for (int i = 0; i < 100; ++i) h.send_line(R"({"id":2,"method":"helper.ping"})");
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
}

}  // namespace
