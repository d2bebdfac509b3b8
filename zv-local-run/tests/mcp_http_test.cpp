// MCP streams over streamable HTTP against a loopback fake server: session ids, JSON and
// event-stream answers, failure answers, unreachable servers, redirects, the frame limit and
// answers that never end.

#include <gtest/gtest.h>

#include "eventually.h"
#include "fake_server.h"
#include "log_capture.h"
#include "local_exec/mcp/transports.h"
#include "mcp_bridge_support.h"

namespace {

using namespace mcp_test;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::RecordedRequest;
using testing_support::Reply;

TEST(McpEventStream, SplitsEventsAsThePiecesArrive) {
  // The cases also fix what is dropped or repaired: an event that is not JSON is skipped and the
  // next one still read, a character split over three pieces comes out whole, a stray 0xff byte
  // becomes U+FFFD, and a "data" line without a value gives nothing.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;  // values handed on, then the one the end gives
  } cases[] = {
      {{"data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"}, {R"({"a":1})", R"({"b":2})"}},
      {{"data: [1,\n", "data: 2]\n\n"}, {"[1,2]"}},  // two data lines joined by "\n"
      {{"event: message\r\nid: 4\r\n: note\r\ndata:{\"c\":3}\r\n\r\n"}, {R"({"c":3})"}},
      {{"data: not json\n\ndata: 5\n\n"}, {"5"}},
      {{"data: {\"end\":true}\n"}, {R"({"end":true})"}},  // the body ends without the blank line
      {{"data: 1\n\ndata: 2"}, {"1"}},                      // a last line without "\n" is lost
      {{"data: \"\xe4", "\xbd", "\xa0\"\n\n"}, {"\"\xe4\xbd\xa0\""}},
      {{"data: \"\xff\"\n\n"}, {"\"\xef\xbf\xbd\""}},
      {{"retry: 5\ndata\n\n"}, {}},
  };
  for (const auto& c : cases) {
    mcp::EventStreamReader reader;
    std::vector<json::Value> got;
    // All pieces of a case go through one reader into one list, so a line or event cut between
    // pieces must be carried over by the reader.
    for (const auto& p : c.pieces) reader.feed(p, got);
    // The end of the body completes an event whose data line was finished but whose blank line
    // never came. For "data: 1\n\ndata: 2" it gives nothing, as the second line itself is
    // unfinished.
    if (auto last = reader.finish()) got.push_back(*last);
    std::vector<std::string> texts;
    for (const auto& v : got) texts.push_back(json::to_string(v));
    EXPECT_EQ(texts, c.want) << c.pieces.front();
  }
}

// Gives "" for a body without a string method, which matches no branch of answer() and so gets its
// last reply.
std::string method_of(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  const json::Value* m = v ? v->find("method") : nullptr;
  return m && m->is_string() ? m->as_string() : "";
}

// The id comes back as JSON text, so a string keeps its quotes (7 stays 7, "i" stays "i" in
// quotes) and can be pasted straight into an answer. A notification gives null.
std::string id_of(const RecordedRequest& r) {
  auto v = json::parse(r.body);
  const json::Value* id = v ? v->find("id") : nullptr;
  return id ? json::to_string(*id) : "null";
}

// The stream "h" of one host talks to server_, where the JSON-RPC method a test sends picks the
// kind of reply. elsewhere_ is only the target of the redirect and should see no request.
class McpHttpTest : public ::testing::Test {
 protected:
  McpHttpTest() : rt_(2, 1) {
    rt_.start();
    resolver_ = std::make_shared<FakeResolver>();
    host_ = local_exec::McpHost::create("sess-1", resolver_);
    attach();
    server_.handle([this](const RecordedRequest& r) { return answer(r); });
  }
  ~McpHttpTest() override { host_->close_all(); }

  // Replaces the outbox along with the frame limit, so a test that wants another limit calls this
  // before open(), which reads its answer from the new out_.
  void attach(std::uint64_t max = 1 << 20) {
    auto [tx, rx] = rt::channel<std::string>();
    out_ = std::make_unique<Outbox>(std::move(rx));
    host_->attach(std::move(tx), max);
  }
  void frame(const std::string& text) {
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    host_->on_frame(*v);
  }
  // headers and env are JSON objects pasted in as they are; env supplies the values for ${NAME} in
  // the headers. This succeeds even when no server listens at the url, since the server is first
  // contacted by a message.
  void open(const std::string& url, const std::string& headers = "{}", const std::string& env = "{}") {
    frame(R"({"type":"mcp_open","stream_id":"h","source":"shared","env":)" + env +
          R"(,"mcp":{"transport":"http","url":)" + json_text(url) + R"(,"headers":)" + headers + "}}");
    ASSERT_EQ(out_->next(), R"({"type":"mcp_opened","stream_id":"h"})");
  }
  // The id is JSON text: "7" sends a number, "\"i\"" a string, and an empty one leaves the member
  // out, which makes the message a notification.
  void call(const std::string& method, const std::string& id = "") {
    frame(message("h", R"({"jsonrpc":"2.0",)" + (id.empty() ? "" : R"("id":)" + id + ",") + R"("method":")" + method + "\"}"));
  }

  Reply answer(const RecordedRequest& r) {
    const std::string m = method_of(r);
    // An object left open after "result":, so each user adds the value and the closing brace: with
    // "{}}" it ends in "result":{}}. The batch uses it twice.
    const std::string result = R"({"jsonrpc":"2.0","id":)" + id_of(r) + R"(,"result":)";
    if (m == "initialize") {
      Reply rep = Reply::json(200, result + "{}}");
      // No other reply carries this header, so a later request can have the id only if the host
      // kept it.
      rep.headers.emplace_back("Mcp-Session-Id", "sess-abc");
      return rep;
    }
    if (m == "notifications/initialized") return Reply{202, {}, "", {}, false, {}};
    if (m == "nocontent") return Reply{204, {}, "", {}, false, {}};
    if (m == "sse") {
      // The mixed case and the charset check that the content type is recognised regardless of
      // both. The second event spreads one JSON value over two data lines, and ": hi" is a comment
      // to be ignored.
      return Reply{200, {{"Content-Type", "Text/Event-Stream; charset=utf-8"}},
                   ": hi\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\ndata: " + result +
                       "\ndata: \"done\"}\n\n",
                   {}, false, {}};
    }
    if (m == "html") return Reply{500, {{"Content-Type", "text/html"}}, "<html>oops</html>", {}, false, {}};
    if (m == "forgot") return Reply{404, {}, "", {}, false, {}};
    if (m == "batch") return Reply::json(200, "[" + result + "1}," + result + "2}]");
    if (m == "empty_batch") return Reply::json(200, "[]");
    // Over 2000 bytes: too much for the limit of 1024 that one test sets, well within the default
    // of 1 << 20.
    if (m == "big") return Reply::json(200, result + "\"" + std::string(2000, 'x') + "\"}");
    if (m == "redirect") return Reply{302, {{"Location", elsewhere_.base_url() + "/mcp"}}, "", {}, false, {}};
    // The "note" member marks this body as the server's own, so a test can tell it from an error
    // the host makes up for a failed status.
    if (m == "error_status") return Reply::json(400, result + "null,\"note\":1}");
    // Sends back the session id the request carried, or null, which lets a test read from the
    // answer what the host sent.
    auto session = r.header("Mcp-Session-Id");
    return Reply::json(200, result + (session ? json_text(*session) : "null") + "}");
  }

  rt::Runtime rt_;
  FakeServer server_;
  FakeServer elsewhere_;
  std::shared_ptr<FakeResolver> resolver_;
  std::shared_ptr<local_exec::McpHost> host_;
  std::unique_ptr<Outbox> out_;
};

TEST_F(McpHttpTest, SessionIdIsCapturedAndSentWithEveryLaterRequest) {
  // The capture starts before the stream opens, so that the check at the end covers the log of the
  // header expansion too.
  testing_support::LogCapture log;
  open(server_.base_url() + "/mcp", R"({"X-B":"b ${TOK}","Authorization":"Bearer ${TOK}"})", R"({"TOK":"sekrit-77"})");
  call("whoami", "1");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":1,"result":null}})");
  call("initialize", "\"i\"");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":"i","result":{}}})");
  call("notifications/initialized");
  call("nocontent", "5");
  // The last two messages put no frame in the outbox to wait for, so the request count shows they
  // arrived: whoami, initialize, the notification and nocontent make 4.
  ASSERT_TRUE(server_.wait_requests(4));
  call("whoami", "2");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":2,"result":"sess-abc"}})");
  call("forgot", "3");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"本机 MCP 服务返回 HTTP 404","data":{"reason":"start_failed"}}}})");
  // The 404 answered its own request with an error but did not make the host forget the session
  // id.
  call("whoami", "4");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":4,"result":"sess-abc"}})");
  EXPECT_EQ(out_->waiting(), 0u);  // the 202 and the 204 answers sent nothing

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 7u);
  const RecordedRequest& later = requests.back();
  EXPECT_EQ(later.method, "POST");
  EXPECT_EQ(later.path(), "/mcp");
  std::vector<std::string> names;
  for (const auto& [k, v] : later.headers) {
    // The skipped headers belong to the connection and the body's size. The others are compared in
    // the order sent, where Authorization comes before X-B although the frame named X-B first.
    if (k != "Host" && k != "Content-Length" && k != "Connection") names.push_back(k + ": " + v);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"User-Agent: tandrel/0.1.0+0150", "Content-Type: application/json",
                                             "Accept: application/json, text/event-stream",
                                             "Authorization: Bearer sekrit-77", "X-B: b sekrit-77",
                                             "Mcp-Session-Id: sess-abc"}));
  EXPECT_FALSE(requests.front().header("Mcp-Session-Id"));
  EXPECT_EQ(later.body, R"({"jsonrpc":"2.0","id":4,"method":"whoami"})");
  EXPECT_EQ(log.text().find("sekrit"), std::string::npos);
}

TEST_F(McpHttpTest, AnswersAreForwardedByTheirKind) {
  open(server_.base_url() + "/mcp");
  struct Case {
    std::string method;
    std::vector<std::string> messages;
  } cases[] = {
      {"sse", {R"({"jsonrpc":"2.0","method":"notifications/progress"})", R"({"jsonrpc":"2.0","id":7,"result":"done"})"}},
      {"batch", {R"({"jsonrpc":"2.0","id":7,"result":1})", R"({"jsonrpc":"2.0","id":7,"result":2})"}},
      {"html", {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"本机 MCP 服务返回 HTTP 500","data":{"reason":"start_failed"}}})"}},
      {"error_status", {R"({"jsonrpc":"2.0","id":7,"result":null,"note":1})"}},
      // A redirect is an answer of its own: nothing is sent to the other address.
      {"redirect", {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32001,"message":"本机 MCP 服务返回 HTTP 302","data":{"reason":"start_failed"}}})"}},
      {"empty_batch", {}},
  };
  // The cases share one stream, so a surplus frame from one of them turns up as the wrong first
  // message of a later one, or at the whoami after the loop.
  for (const auto& c : cases) {
    call(c.method, "7");
    for (const auto& m : c.messages) {
      EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":)" + m + "}") << c.method;
    }
  }
  call("html");  // a notification that gets no JSON gets no answer
  // Its answer being the next frame shows that neither the empty batch nor the notification before
  // it sent anything.
  call("whoami", "8");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":8,"result":null}})");
  EXPECT_EQ(out_->waiting(), 0u);
  EXPECT_EQ(elsewhere_.requests().size(), 0u);
  // Failure statuses and the redirect cost only their own requests; the stream is still open.
  EXPECT_EQ(host_->stream_count(), 1u);
}

TEST_F(McpHttpTest, ServerDownAtFirstUseClosesTheStream) {
  std::string url;
  {
    // A server that lived just long enough to name a port gives a url where nobody listens any
    // more.
    FakeServer gone;
    url = gone.base_url() + "/mcp";
  }
  open(url);
  call("initialize", "1");
  // Two frames follow from one failure: an error with the request's id, so that its caller is
  // answered, and then the "mcp_error" that ends the stream.
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"连不上本机的 MCP 服务","data":{"reason":"start_failed"}}}})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"h","reason":"start_failed","message":"连不上本机的 MCP 服务"})");
  EXPECT_TRUE(eventually([&] { return host_->stream_count() == 0; }));
  // A message for a stream that is gone is answered in the same two steps, with the reason
  // "stream_closed" instead.
  call("initialize", "2");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"MCP 流已关闭，下一次调用会重开","data":{"reason":"stream_closed"}}}})");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_error","stream_id":"h","reason":"stream_closed","message":"MCP 流已关闭"})");
}

// The counterpart of the test above: once the server has answered, failing to reach it fails the
// request and leaves the stream open.
TEST_F(McpHttpTest, ServerDownAfterItAnsweredKeepsTheStream) {
  auto later = std::make_unique<FakeServer>();
  later->handle([this](const RecordedRequest& r) { return answer(r); });
  open(later->base_url() + "/mcp");
  call("whoami", "1");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":1,"result":null}})");
  later.reset();
  // This cannot be delivered either, but without an id there is nothing to answer, so the next
  // frame belongs to whoami.
  call("notifications/initialized");
  call("whoami", "2");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"连不上本机的 MCP 服务","data":{"reason":"start_failed"}}}})");
  EXPECT_EQ(host_->stream_count(), 1u);
  EXPECT_EQ(out_->waiting(), 0u);
}

TEST_F(McpHttpTest, AnAnswerOverTheFrameLimitBecomesAnErrorWithItsId) {
  attach(1024);
  open(server_.base_url() + "/mcp");
  // The string id has to come back in the error with its quotes, although the answer that held it
  // is thrown away.
  call("big", "\"b-1\"");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":"b-1","error":{"code":-32001,"message":"MCP 返回的内容超过单帧上限，无法转发","data":{"reason":"too_large"}}}})");
}

// A server whose answer never ends while the cloud takes nothing: what waits for the cloud stays
// bounded, the body is left unread, and the cloud is told why.
TEST_F(McpHttpTest, AnEndlessAnswerIsCutOffAndTheCloudTold) {
  // Both ends report the reason "too_large", so only these texts tell a single oversized value
  // from many small ones that pile up.
  const std::string too_large = "MCP 服务的回答超过单帧上限，已停止读取";
  const std::string behind = "MCP 服务发送过快，积压超过上限，已停止读取";
  const testing_support::Headers sse = {{"Content-Type", "text/event-stream"}};
  // The small events are each complete and forwarded, so the backlog grows. The other three never
  // complete a value: the JSON body stays open, the event gets no blank line, and the comment line
  // gets no line end.
  struct Case {
    std::string name;
    Reply reply;
    std::string answer;  // the JSON-RPC error's message
    std::string why;     // the "mcp_error"'s
  } cases[] = {
      {"json body", Reply::json(200, R"({"jsonrpc":"2.0","id":1,"result":")"), mcp::kOverFrameLimit, too_large},
      {"small events", Reply{200, sse, "", {}, false, {}, {}, "data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\n"}, behind, behind},
      {"one event", Reply{200, sse, "", {}, false, {}, {}, "data: 1234567\n"}, mcp::kOverFrameLimit, too_large},
      {"one line", Reply{200, sse, ": ", {}, false, {}, {}, "x"}, mcp::kOverFrameLimit, too_large},
  };
  // Reply::json() takes only a status and a body, so the endless part is added afterwards.
  cases[0].reply.endless = "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection's own queue, which nobody reads.
    auto [tx, rx] = rt::bounded_channel<std::string>(1 << 20, rt::text_weight);
    host_->attach(std::move(tx), 1 << 20);
    // open() would wait on out_, which this attach has cut off from the host, so the frame is sent
    // by hand and its answer checked below.
    frame(R"({"type":"mcp_open","stream_id":"h","source":"shared","mcp":{"transport":"http","url":)" +
          json_text(server_.base_url() + "/mcp") + "}}");
    // Queued before the call, so that this reply is used for it in place of the one from answer().
    server_.push("POST", "/mcp", c.reply);
    call("stream", "1");
    ASSERT_TRUE(eventually([&] { return host_->stream_count() == 0; }, 10s));
    // The connection closing while the body still runs shows that the host hung up instead of
    // reading on.
    EXPECT_TRUE(eventually([&] { return server_.open_connections() == 0; }));

    // The stream is gone before the error that ends it is queued: read up to that error.
    std::vector<std::string> frames;
    std::size_t bytes = 0;
    auto ended = [&] { return !frames.empty() && frames.back().starts_with(R"({"type":"mcp_error")"); };
    EXPECT_TRUE(eventually([&] {
      // try_pop() does not wait, so an empty queue ends this attempt; the frames and the byte
      // count are kept for the next one.
      while (!ended()) {
        auto f = rx.try_pop();
        if (!f) return false;
        bytes += f->size();
        frames.push_back(std::move(*f));
      }
      return true;
    }));
    EXPECT_FALSE(rx.try_pop()) << "nothing after the error";
    // With the lower bound further down, the small events must stop between 8 MiB (8,388,608
    // bytes) and 10 MiB (10,485,760 bytes).
    EXPECT_LT(bytes, std::size_t{10} << 20);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front(), R"({"type":"mcp_opened","stream_id":"h"})");
    // Counted from the end, because in the small events case the forwarded notifications lie
    // between the first frame and these two.
    EXPECT_EQ(frames[frames.size() - 2],
              R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":")" +
                  c.answer + R"(","data":{"reason":"too_large"}}}})");
    EXPECT_EQ(frames.back(), R"({"type":"mcp_error","stream_id":"h","reason":"too_large","message":")" + c.why + "\"}");
    if (c.why == behind) {
      EXPECT_GT(bytes, std::size_t{8} << 20);  // cut off only once the cloud fell that far behind
    } else {
      // Opened, the request's error and the stream's error: no part of the unfinished answer was
      // passed on.
      EXPECT_EQ(frames.size(), 3u);
    }
  }
}

TEST_F(McpHttpTest, AnAcceptedAnswerWithABodyIsLeftUnread) {
  open(server_.base_url() + "/mcp");
  Reply accepted{202, {}, "", {}, false, {}, {}, "x"};
  server_.push("POST", "/mcp", accepted);
  call("notifications/initialized");
  // The request count is needed too, since there are no open connections before the request
  // arrives either.
  EXPECT_TRUE(eventually([&] { return server_.requests().size() == 1 && server_.open_connections() == 0; }));
  call("whoami", "2");
  EXPECT_EQ(out_->next(), R"({"type":"mcp_message","stream_id":"h","message":{"jsonrpc":"2.0","id":2,"result":null}})");
  // Unlike an endless answer with status 200, this one does not end the stream.
  EXPECT_EQ(host_->stream_count(), 1u);
}

}  // namespace
