// Helper, the request task and the output writer.

#include "helper.h"

#include <unistd.h>

#include <cerrno>

#include "json/parse.h"
#include "json/write.h"
#include "rt/runtime.h"
#include "unicode/text.h"

namespace tandrel {

namespace asio = boost::asio;

std::shared_ptr<Helper> Helper::create(Outbound out, std::shared_ptr<Lifecycle> lifecycle) {
  return std::shared_ptr<Helper>(new Helper(std::move(out), std::move(lifecycle)));
}

Helper::Helper(Outbound out, std::shared_ptr<Lifecycle> lifecycle)
    : out_(std::move(out)), lifecycle_(std::move(lifecycle)) {}

// Methods that need the state start here and pass the error on, so a call made too early gets
// NOT_INITIALIZED. The pointer carries no ownership.
std::expected<const HelperState*, RpcError> Helper::state() const {
  if (const HelperState* s = state_.get()) return s;
  return std::unexpected(RpcError("NOT_INITIALIZED", "call helper.init first"));
}

bool Helper::is_shutting_down() const {
  std::lock_guard lock(shutting_down_mutex_);
  return shutting_down_;
}

namespace {

// Builds the one reply shape: the id, then either "result" or "error", never both.
json::Value reply(json::Value id, MethodResult outcome) {
  json::Object o;
  o.push_back("id", std::move(id));
  if (outcome) {
    o.push_back("result", std::move(*outcome));
  } else {
    o.push_back("error", outcome.error().to_value());
  }
  return o;
}

json::Value error_reply(json::Value id, RpcError e) { return reply(std::move(id), std::unexpected(std::move(e))); }

}  // namespace

// The id is null because no request could be read from such input.
json::Value invalid_utf8_reply() {
  return error_reply(nullptr, RpcError("PARSE_ERROR", "stream did not contain valid UTF-8"));
}

asio::awaitable<void> request_task(std::string line, std::shared_ptr<Helper> helper, Outbound out) {
  std::string_view trimmed = unicode::trim(line);
  // A blank line is dropped without a reply.
  if (trimmed.empty()) co_return;
  ParsedLine parsed;
  auto v = json::parse(trimmed);
  if (v) {
    parsed.value = std::move(*v);
  } else {
    // The parse failure travels on as text, so that read_request builds the error reply for it in
    // one place.
    parsed.value = std::unexpected(v.error().to_string());
  }
  auto task = request_task(std::move(parsed), std::move(helper), std::move(out));
  co_await std::move(task);
}

// Takes the id before judging the method, so a refusal can still be matched to its request:
// {"id":7,"method":5} is answered with id 7 and "missing method". JSON that is not an object gets
// the same error with the default id.
std::expected<Request, json::Value> read_request(ParsedLine line) {
  if (!line.value) return std::unexpected(error_reply(nullptr, RpcError("PARSE_ERROR", std::move(line.value.error()))));
  Request r;
  bool has_method = false;
  if (json::Object* o = line.value->if_object()) {
    if (json::Value* v = o->find("id")) r.id = std::move(*v);
    if (json::Value* v = o->find("method"); v && v->is_string()) {
      r.method = std::move(v->as_string());
      has_method = true;
    }
    if (json::Value* v = o->find("params")) r.params = std::move(*v);
  }
  if (!has_method) return std::unexpected(error_reply(std::move(r.id), RpcError("INVALID_ARGUMENT", "missing method")));
  return r;
}

std::optional<json::Value> reply_at_once(Helper& helper, Request& request) {
  std::optional<MethodResult> outcome = helper.dispatch_now(request.method, request.params);
  // The id is moved out only once there is an outcome, so after an empty result the request still
  // holds it and can go on to request_task.
  if (!outcome) return std::nullopt;
  return reply(std::move(request.id), std::move(*outcome));
}

asio::awaitable<void> request_task(ParsedLine line, std::shared_ptr<Helper> helper, Outbound out) {
  auto request = read_request(std::move(line));
  if (!request) {
    out.send(std::move(request.error()));
    co_return;
  }
  auto task = request_task(std::move(*request), std::move(helper), std::move(out));
  co_await std::move(task);
}

asio::awaitable<void> request_task(Request request, std::shared_ptr<Helper> helper, Outbound out) {
  // A request whose handling fails still gets its one reply, so the desktop never waits for
  // an answer that cannot come.
  MethodResult outcome = std::unexpected(RpcError("INTERNAL", "internal error"));
  try {
    // Only the method and params are moved away; the id stays behind for the reply below.
    auto dispatched = helper->dispatch(std::move(request.method), std::move(request.params));
    outcome = co_await std::move(dispatched);
  } catch (...) {
    // Must run inside the handler, where current_exception() still refers to the failure.
    rt::report_panic(rt::panic_info(std::current_exception(), std::source_location::current()));
    outcome = std::unexpected(RpcError("INTERNAL", "internal error"));
  }
  // Placed after the try block, so success and failure both pass through this single send.
  out.send(reply(std::move(request.id), std::move(outcome)));
}

namespace {

// Writes the whole buffer; false when the descriptor refuses.
bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data: if 60 of 100 bytes go out, p advances by 60 and the
    // loop retries with the remaining 40.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A threshold for adding more lines, not a cap: a buffer at 60 KiB still takes in a following
// reply of 1 MiB whole.
constexpr std::size_t kBatchBytes = 64 * 1024;

}  // namespace

asio::awaitable<void> stdout_writer(int fd, rt::Receiver<json::Value> queue) {
  // Writes go through a thread of their own: a reply never waits for the blocking pool.
  rt::DedicatedThread thread;
  std::string buffer;
  for (;;) {
    auto next = queue.pop();
    std::optional<json::Value> v = co_await std::move(next);
    if (!v) co_return;
    // Lines already queued go out in the same write; each stays whole and in order. A reply of
    // many MiB is written out and freed on the writer's thread, not where the requests are read.
    auto written = thread.run([fd, &buffer, &queue, first = std::move(*v)]() mutable {
      // The coroutine stays suspended until this function returns, so the buffer and queue
      // captured by reference are used from one side at a time.
      buffer.clear();
      json::write(first, buffer);
      buffer += '\n';
      // Frees the value tree as soon as it is text, so a large reply is not held in both forms
      // during the write.
      first = json::Value();
      while (buffer.size() < kBatchBytes) {
        // Takes only what is already queued; a lone reply is written at once instead of waiting
        // for the batch to fill.
        std::optional<json::Value> more = queue.try_pop();
        if (!more) break;
        json::write(*more, buffer);
        buffer += '\n';
      }
      return write_all(fd, buffer);
    });
    bool ok = co_await std::move(written);
    if (!ok) {
      // After a failed write nothing more can be delivered, so the queue is closed before the
      // writer ends and later lines do not pile up.
      queue.close();
      co_return;
    }
  }
}

}  // namespace tandrel
