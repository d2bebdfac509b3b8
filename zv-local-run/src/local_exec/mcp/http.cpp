// MCP servers reached over streamable HTTP: the address check at open, and one exchange task
// per cloud message with its session id, JSON or event-stream answer and failure answers.

#include <boost/url/parse.hpp>

#include <algorithm>

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_exec/mcp/host.h"
#include "local_exec/mcp/transports.h"
#include "net/user_agent.h"
#include "rt/runtime.h"
#include "unicode/text.h"

namespace mcp {

namespace {

using local_exec::McpError;
constexpr std::chrono::milliseconds kConnectTimeout{10'000};
// Once connected, how long the server may keep an exchange waiting for its answer's head or for
// the next piece of its body: long enough for a slow tool call, short enough that an exchange
// nobody cancels does not hang on forever.
constexpr std::chrono::milliseconds kReadIdle{600'000};
const char* const kUnreachable = "连不上本机的 MCP 服务";
// What may wait on the way to the cloud while an event stream is still being read: the body's
// reader cannot wait for the cloud, so a server that sends faster than the cloud takes its
// frames has its answer cut off there.
constexpr std::size_t kForwardBacklog = 8u << 20;
// Why an answer was left unread: the JSON-RPC error for the request, and the stream's end.
struct Overrun {
  const char* answer;
  const char* why;
};
constexpr Overrun kAnswerTooLarge{kOverFrameLimit, "MCP 服务的回答超过单帧上限，已停止读取"};
constexpr char kBehind[] = "MCP 服务发送过快，积压超过上限，已停止读取";
constexpr Overrun kCloudBehind{kBehind, kBehind};

bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// What a request may carry as a header: a token name, a value without line breaks or NUL.
bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

const std::string* header(const net::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      return &v;
    }
  }
  return nullptr;
}

json::Value answer_frame(const std::string& stream_id, json::Value message) {
  return json::ObjectBuilder(3)
      .add("type", "mcp_message")
      .add("stream_id", stream_id)
      .add("message", std::move(message))
      .take();
}

// Where a character that is not yet whole begins at the end of `bytes`; size() when none.
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return back < need ? n - back : n;
  }
  return n;
}

boost::asio::awaitable<void> exchange(std::shared_ptr<local_exec::McpHost> host, std::string stream_id,
                                      std::shared_ptr<Stream> stream, json::Value message) {
  HttpStream& http = *stream->http;
  std::optional<json::Value> request_id;
  if (const json::Value* id = message.find("id"); id && !id->is_null()) request_id = *id;

  net::HttpRequest req;
  req.method = "POST";
  req.url = http.url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  bool headers_ok = true;
  for (const auto& [name, value] : http.headers) {
    headers_ok = headers_ok && valid_header(name, value);
    req.headers.emplace_back(name, value);
  }
  if (auto session = http.session_id()) {
    headers_ok = headers_ok && valid_header("Mcp-Session-Id", *session);
    req.headers.emplace_back("Mcp-Session-Id", *session);
  }
  req.body = json::to_string(message);

  unsigned status = 0;
  bool event_stream = false;
  // A single answer or event longer than a frame could never reach the cloud.
  const std::size_t limit = host->frame_limit();
  EventStreamReader events(limit);
  const Overrun* overrun = nullptr;
  std::vector<json::Value> ready;
  std::string json_body;
  req.on_head = [&](const net::HttpResponse& head) -> net::BodySink {
    http.answered.store(true);
    status = head.status;
    // Stored before anything of the answer reaches the cloud, so the cloud's next message
    // carries it.
    if (const std::string* id = header(head.headers, "mcp-session-id"); id && visible_ascii(*id)) {
      http.set_session_id(*id);
    }
    // Nothing of such an answer is wanted: a body it has anyway is left unread, not read whole.
    if (status == 202 || status == 204) return [](std::string_view) { return false; };
    const std::string* type = header(head.headers, "content-type");
    std::string lower = type && visible_ascii(*type) ? *type : std::string();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (!lower.starts_with("text/event-stream")) {
      // Read piece by piece as well, so the idle limit applies between pieces.
      return [&](std::string_view piece) {
        if (json_body.size() + piece.size() > limit) {
          overrun = &kAnswerTooLarge;
          return false;
        }
        json_body.append(piece);
        return true;
      };
    }
    event_stream = true;
    return [&](std::string_view piece) {
      const bool whole = events.feed(piece, ready);
      for (auto& v : ready) host->forward(stream_id, std::move(v));
      ready.clear();
      if (!whole) {
        overrun = &kAnswerTooLarge;
      } else if (host->backlog() > kForwardBacklog) {
        overrun = &kCloudBehind;
      }
      return overrun == nullptr;
    };
  };

  std::expected<net::HttpResponse, net::HttpError> sent = std::unexpected(net::HttpError{});
  if (headers_ok) {
    auto send = http.client->send(std::move(req));
    sent = co_await std::move(send);
  }
  if (overrun) {
    // As a program whose output overruns is stopped: the cloud is told, and the stream ends.
    if (request_id) host->send(answer_frame(stream_id, jsonrpc_error(*request_id, "too_large", overrun->answer)));
    host->end_stream(stream_id, stream, McpError{"too_large", overrun->why});
    co_return;
  }
  if (!sent) {
    if (request_id) host->send(answer_frame(stream_id, jsonrpc_error(*request_id, "start_failed", kUnreachable)));
    if (!http.answered.load()) {
      host->send_error(stream_id, McpError{"start_failed", kUnreachable});
      host->remove_if_same(stream_id, stream);
    }
    co_return;
  }
  if (status == 202 || status == 204) co_return;
  if (event_stream) {
    if (auto last = events.finish()) host->forward(stream_id, std::move(*last));
    co_return;
  }
  std::string body = sent->body_error ? std::string() : unicode::utf8_lossy(json_body);
  auto value = json::parse(body);
  if (value) {
    host->forward(stream_id, std::move(*value));
  } else if (request_id) {
    host->send(answer_frame(stream_id, jsonrpc_error(*request_id, "start_failed",
                                                     "本机 MCP 服务返回 HTTP " + std::to_string(status))));
  }
}

}  // namespace

std::expected<std::shared_ptr<Stream>, McpError> start_http(std::uint64_t gen, const local_exec::McpConfig& config) {
  if (!config.url || config.url->empty()) return std::unexpected(McpError{"start_failed", "MCP 配置缺少 url"});
  auto parsed = boost::urls::parse_uri(*config.url);
  if (!parsed) return std::unexpected(McpError{"start_failed", "MCP 地址不合规"});
  std::string scheme(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || !parsed->encoded_user().empty() || parsed->has_password()) {
    return std::unexpected(McpError{"start_failed", "MCP 地址须为 http(s) 且不内嵌凭据"});
  }
  // Redirects are never followed: configured headers reach the configured server only.
  auto client = proxy::client_builder()
                    .user_agent(std::string(net::kUserAgent))
                    .connect_timeout(kConnectTimeout)
                    .read_idle_timeout(kReadIdle)
                    .build();
  if (!client) return std::unexpected(McpError{"start_failed", "创建 HTTP 客户端失败"});
  auto stream = std::make_shared<Stream>();
  stream->gen = gen;
  stream->http = std::make_unique<HttpStream>();
  stream->http->url = *config.url;
  stream->http->headers.assign(config.headers.begin(), config.headers.end());
  stream->http->client = std::move(*client);
  return stream;
}

void spawn_exchange(std::shared_ptr<local_exec::McpHost> host, std::string stream_id, std::shared_ptr<Stream> stream,
                    json::Value message) {
  rt::spawn(exchange(std::move(host), std::move(stream_id), std::move(stream), std::move(message)));
}

bool EventStreamReader::feed(std::string_view piece, std::vector<json::Value>& out) {
  if (overrun_) return false;
  pending_.append(piece);
  std::size_t whole = incomplete_tail(pending_);
  buffer_.append(unicode::utf8_lossy(std::string_view(pending_).substr(0, whole)));
  pending_.erase(0, whole);
  std::size_t start = 0;
  for (std::size_t nl; !overrun_ && (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    line(std::string_view(buffer_).substr(start, nl - start), out);
  }
  buffer_.erase(0, start);
  if (buffer_.size() > limit_) overrun_ = true;
  if (overrun_) {
    pending_.clear();
    buffer_.clear();
    data_.clear();
  }
  return !overrun_;
}

void EventStreamReader::line(std::string_view text, std::vector<json::Value>& out) {
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    if (!data_.empty()) {
      if (auto v = json::parse(data_)) out.push_back(std::move(*v));
      data_.clear();
    }
    return;
  }
  if (!text.starts_with("data:")) return;
  text.remove_prefix(5);
  if (text.starts_with(' ')) text.remove_prefix(1);
  if (data_.size() + (data_.empty() ? 0 : 1) + text.size() > limit_) {
    overrun_ = true;
    return;
  }
  if (!data_.empty()) data_.push_back('\n');
  data_.append(text);
}

std::optional<json::Value> EventStreamReader::finish() {
  std::string data = std::exchange(data_, std::string());
  if (data.empty()) return std::nullopt;
  auto v = json::parse(data);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace mcp
