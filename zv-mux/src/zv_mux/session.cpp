// The session's shared state, its writer, reader and keepalive tasks, and the stream
// operations: opening, credit-paced sending, receiving with deferred credit, closing.

#include "zv_mux/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zv_mux/frame.h"
#include "logging/log.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "unicode/text.h"

namespace zv_mux {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kLog = "zv_mux";

std::string opt_code(const std::optional<std::uint16_t>& c) {
  return c ? fmt::format("Some({})", *c) : std::string("None");
}

}  // namespace

std::string OpenError::to_string() const {
  switch (kind) {
    case Kind::Refused: return fmt::format("开 stream 被拒（{} {}）", code, reason);
    case Kind::Timeout: return "等 OPENED 超时";
    case Kind::Closed: return "mux 连接已断开";
    case Kind::Full: return "stream 数已满";
  }
  return {};
}

// ---------------------------------------------------------------- internal types

struct Inbound {
  enum class Kind : std::uint8_t { Text, Binary, Closed };
  Kind kind = Kind::Closed;
  std::string data;
  std::size_t credit = 0;  // the last fragment's length, credited when the message is taken
  StreamEnd end;
};

struct OpenAnswer {
  enum class Kind : std::uint8_t { Ok, Refused, Closed };
  Kind kind = Kind::Closed;
  std::uint16_t code = 0;
  std::string reason;
};
using PendingOpen = std::shared_ptr<rt::OnceCell<OpenAnswer>>;

void wake_sender(const std::weak_ptr<StreamInner>& owner);

// The writer's queues. Control items always go first; DATA waits behind them, one queue per
// stream served a fragment at a time in turn, so a bulk sender cannot hold back another
// stream's small message by a whole window. Each stream's queued payload bytes are counted, and
// its sender is woken when the writer has taken all but `kBacklog` of them.
class Outbox {
 public:
  // What a stream may leave queued when the send of a small message returns: one fragment's
  // worth, so that small messages still gather into one write. A larger message's send waits
  // until the message was written.
  static constexpr std::size_t kBacklog = 64 * 1024;

  bool push_ctrl(WireOut item) {
    bool wake;
    {
      std::lock_guard lock(m_);
      if (gone_) return false;
      ctrl_.push_back(std::move(item));
      wake = std::exchange(waiting_, false);
    }
    if (wake) wake_.notify_waiters();
    return true;
  }
  // Queues the stream's fragments together, with one wake-up of the writer.
  bool push_data(std::uint32_t stream, std::vector<WireOut>& items, std::weak_ptr<StreamInner> owner) {
    bool wake;
    {
      std::lock_guard lock(m_);
      if (gone_) return false;
      StreamQueue* q = find(stream);
      if (!q) q = &*data_.insert(data_.end(), StreamQueue{stream, {}, 0, std::move(owner)});
      for (auto& item : items) {
        q->bytes += item.body_size;
        q->items.push_back(std::move(item));
      }
      wake = std::exchange(waiting_, false);
    }
    items.clear();
    if (wake) wake_.notify_waiters();
    return true;
  }
  // A stream's CLOSE: behind its queued DATA when there is some (so that nothing it sent is
  // cut off), else at once with the control items.
  bool push_close(std::uint32_t stream, WireOut item) {
    {
      std::lock_guard lock(m_);
      if (gone_) return false;
      if (StreamQueue* q = find(stream)) {
        q->items.push_back(std::move(item));
        return true;
      }
    }
    return push_ctrl(std::move(item));
  }
  // Payload bytes of the stream still waiting for the writer.
  std::size_t backlog(std::uint32_t stream) {
    std::lock_guard lock(m_);
    StreamQueue* q = find(stream);
    return q ? q->bytes : 0;
  }

  // The end signal reached the writer: no more DATA, control items still drain.
  void end() {
    std::vector<std::weak_ptr<StreamInner>> woken;
    {
      std::lock_guard lock(m_);
      ended_ = true;
      for (auto& q : data_) woken.push_back(q.owner);
    }
    wake_.notify_waiters();
    for (auto& w : woken) wake_sender(w);
  }
  // The writer is gone: later pushes fail.
  void gone() {
    std::list<StreamQueue> dropped;
    {
      std::lock_guard lock(m_);
      gone_ = true;
      ctrl_.clear();
      dropped.swap(data_);
    }
    for (auto& q : dropped) wake_sender(q.owner);
  }

  // The next items in priority order, as many frames as are queued up to about `bytes`, or a
  // Close alone; nothing once the end was signalled and no control item is left.
  boost::asio::awaitable<std::vector<WireOut>> next(std::size_t bytes) {
    std::vector<WireOut> batch;
    std::vector<std::weak_ptr<StreamInner>> woken;
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (fill(batch, bytes, woken) || ended_) break;
      }
      auto wake = wake_.async_wait();  // takes the generation now, so no wake-up is lost
      {
        std::lock_guard lock(m_);
        if (fill(batch, bytes, woken) || ended_) break;
        waiting_ = true;
      }
      co_await std::move(wake);
    }
    for (auto& w : woken) wake_sender(w);
    co_return batch;
  }

 private:
  struct StreamQueue {
    std::uint32_t id;
    std::deque<WireOut> items;
    std::size_t bytes;  // payload bytes in `items`
    std::weak_ptr<StreamInner> owner;
  };

  StreamQueue* find(std::uint32_t stream) {
    auto q = std::find_if(data_.begin(), data_.end(), [&](const StreamQueue& s) { return s.id == stream; });
    return q == data_.end() ? nullptr : &*q;
  }

  // Under the lock: moves items into the empty `batch`; false when there was none. Streams
  // whose backlog fell to the limit go into `woken`.
  bool fill(std::vector<WireOut>& batch, std::size_t bytes, std::vector<std::weak_ptr<StreamInner>>& woken) {
    std::size_t size = 0;
    while (size < bytes) {
      if (!ctrl_.empty() && ctrl_.front().kind == WireOut::Kind::Close) {
        if (batch.empty()) batch.push_back(take(woken).value());
        break;
      }
      auto item = take(woken);
      if (!item) break;
      size += item->bytes.size() + item->body_size;
      batch.push_back(std::move(*item));
    }
    return !batch.empty();
  }

  std::optional<WireOut> take(std::vector<std::weak_ptr<StreamInner>>& woken) {
    if (!ctrl_.empty()) {
      WireOut w = std::move(ctrl_.front());
      ctrl_.pop_front();
      return w;
    }
    if (ended_ || data_.empty()) return std::nullopt;
    auto& q = data_.front();
    WireOut w = std::move(q.items.front());
    q.items.pop_front();
    const std::size_t before = q.bytes;
    q.bytes -= w.body_size;
    if (before > kBacklog && q.bytes <= kBacklog) woken.push_back(q.owner);
    if (q.items.empty()) {
      data_.pop_front();
    } else {
      data_.splice(data_.end(), data_, data_.begin());
    }
    return w;
  }

  std::mutex m_;
  std::deque<WireOut> ctrl_;
  std::list<StreamQueue> data_;  // streams with DATA queued, the next to serve first
  bool ended_ = false;
  bool gone_ = false;
  bool waiting_ = false;
  rt::Notify wake_;
};

struct Slot {
  PendingOpen pending;  // from OPEN until OPENED or CLOSE
  Reassembler reasm;
  rt::Sender<Inbound> tx;
  std::weak_ptr<StreamInner> stream;
};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  Shared(std::shared_ptr<Transport> t, SessionConfig c)
      : cfg(std::move(c)), transport(std::move(t)), last_rx_ms(cfg.clock->mono_ms()), next_id(cfg.first_id) {}

  struct NewStream {
    std::shared_ptr<StreamInner> inner;
    Slot slot;
    rt::Receiver<Inbound> rx;
  };
  NewStream new_stream(std::uint32_t id, PendingOpen pending);

  void ctrl(const Frame& f) { out.push_ctrl(WireOut::frame(f.encode())); }
  void touch() {
    std::lock_guard lock(m);
    last_rx_ms = cfg.clock->mono_ms();
  }
  void on_frame(Frame f);
  void shutdown(SessionEnd end);
  // Takes the stream's slot out of the table (ending its receive queue).
  void remove_slot(std::uint32_t id);

  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> keepalive();
  boost::asio::awaitable<void> wait_ended();

  const SessionConfig cfg;
  const std::shared_ptr<Transport> transport;
  Outbox out;
  rt::Watch<std::optional<SessionEnd>> end_signal;

  std::mutex m;
  std::int64_t last_rx_ms;
  std::unordered_map<std::uint32_t, Slot> table;
  std::uint32_t next_id;
  std::optional<rt::Sender<IncomingEvent>> incoming;
  bool shut = false;

 private:
  void on_open(Frame& f);
  // A DATA frame whose payload starts at `at` in `bytes`.
  void on_data(std::uint32_t id, std::uint8_t flags, std::string bytes, std::size_t at);
  void on_close(Frame& f);
};

class StreamInner {
 public:
  StreamInner(std::shared_ptr<Shared> s, std::uint32_t i) : session(std::move(s)), window(session->cfg.window), id(i) {}
  ~StreamInner() { close(1000, {}); }

  void close(std::uint16_t code, std::string reason) {
    bool was_open;
    {
      std::lock_guard lock(m);
      was_open = !end;
      if (was_open) end = StreamEnd::local(code, reason);
    }
    wake.notify_waiters();
    if (!was_open) return;
    session->remove_slot(id);
    session->out.push_close(id, WireOut::frame(Frame::close(id, code, reason).encode()));
  }

  // Records the end when the stream is still open; wakes senders either way.
  void end_with(const StreamEnd& e) {
    {
      std::lock_guard lock(m);
      if (!end) end = e;
    }
    wake.notify_waiters();
  }

  void credit(std::uint32_t n) {
    {
      std::lock_guard lock(m);
      window += n;
    }
    wake.notify_waiters();
  }

  void consume(std::size_t n) {
    std::uint64_t total;
    {
      std::lock_guard lock(m);
      if (end) return;
      uncredited += n;
      if (uncredited < (session->cfg.window >> 1)) return;
      total = std::exchange(uncredited, 0);
    }
    auto capped = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
    session->ctrl(Frame::window(id, capped));
  }

  std::optional<StreamEnd> ended() const {
    std::lock_guard lock(m);
    return end;
  }

  const std::shared_ptr<Shared> session;
  mutable std::mutex m;
  std::optional<StreamEnd> end;
  std::uint64_t window;
  std::uint64_t uncredited = 0;
  rt::Notify wake;
  rt::Mutex write_lock;
  const std::uint32_t id;
};

void wake_sender(const std::weak_ptr<StreamInner>& owner) {
  if (auto inner = owner.lock()) inner->wake.notify_waiters();
}

struct MuxStream::Parts {
  std::shared_ptr<StreamInner> inner;
  rt::Receiver<Inbound> rx;
};

// ---------------------------------------------------------------- the shared state

Shared::NewStream Shared::new_stream(std::uint32_t id, PendingOpen pending) {
  auto inner = std::make_shared<StreamInner>(shared_from_this(), id);
  auto [tx, rx] = rt::channel<Inbound>();
  Slot slot{std::move(pending), Reassembler(cfg.max_message), std::move(tx), inner};
  return NewStream{std::move(inner), std::move(slot), std::move(rx)};
}

void Shared::remove_slot(std::uint32_t id) {
  std::optional<Slot> taken;
  {
    std::lock_guard lock(m);
    auto it = table.find(id);
    if (it == table.end()) return;
    taken.emplace(std::move(it->second));
    table.erase(it);
  }
  if (taken->pending) taken->pending->set(OpenAnswer{OpenAnswer::Kind::Closed, 0, {}});
}

void Shared::on_frame(Frame f) {
  switch (static_cast<FrameType>(f.type)) {
    case FrameType::Open: on_open(f); return;
    case FrameType::Opened: {
      PendingOpen pending;
      {
        std::lock_guard lock(m);
        auto it = table.find(f.stream_id);
        if (it == table.end()) return;
        pending = std::move(it->second.pending);
      }
      if (pending) pending->set(OpenAnswer{OpenAnswer::Kind::Ok, 0, {}});
      return;
    }
    case FrameType::Data: on_data(f.stream_id, f.flags, std::move(f.payload), 0); return;
    case FrameType::Close: on_close(f); return;
    case FrameType::Window: {
      if (f.payload.size() < 4) return;
      const auto* b = reinterpret_cast<const unsigned char*>(f.payload.data());
      std::uint32_t credit = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                             (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
      std::shared_ptr<StreamInner> inner;
      {
        std::lock_guard lock(m);
        auto it = table.find(f.stream_id);
        if (it == table.end()) return;
        inner = it->second.stream.lock();
      }
      if (inner) inner->credit(credit);
      return;
    }
    case FrameType::Ping:
      ctrl(Frame{0, static_cast<std::uint8_t>(FrameType::Pong), 0, {}});
      return;
    case FrameType::Pong: return;
    case FrameType::Notify: {
      if (f.stream_id != 0) return;
      std::optional<rt::Sender<IncomingEvent>> tx;
      {
        std::lock_guard lock(m);
        tx = incoming;
      }
      if (tx) tx->send(IncomingEvent{IncomingEvent::Kind::Notify, std::nullopt, std::move(f.payload)});
      return;
    }
  }
}

void Shared::on_open(Frame& f) {
  std::uint32_t id = f.stream_id;
  if (id == 0 || (id & 1) == (cfg.first_id & 1)) {
    logging::warn(kLog, "忽略编号不合法的 OPEN", {{"id", id}});
    return;
  }
  std::optional<IncomingEvent> ev;
  std::optional<rt::Sender<IncomingEvent>> tx;
  std::uint16_t refuse = 0;
  const char* why = "";
  {
    std::lock_guard lock(m);
    if (shut || table.contains(id)) return;
    if (table.size() >= cfg.max_streams) {
      refuse = 1013;
      why = "too many streams";
    } else if (!incoming || incoming->is_closed()) {
      refuse = 1011;
      why = "not accepting streams";
    } else {
      auto ns = new_stream(id, nullptr);
      table.emplace(id, std::move(ns.slot));
      MuxStream stream(std::make_unique<MuxStream::Parts>(MuxStream::Parts{std::move(ns.inner), std::move(ns.rx)}));
      ev.emplace(IncomingEvent{IncomingEvent::Kind::Stream, IncomingStream{std::move(f.payload), std::move(stream)}, {}});
      tx = incoming;
    }
  }
  if (refuse) {
    ctrl(Frame::close(id, refuse, why));
    return;
  }
  // Outside the lock: a refused push drops the stream, which closes itself.
  tx->send(std::move(*ev));
}

void Shared::on_data(std::uint32_t id, std::uint8_t flags, std::string bytes, std::size_t at) {
  std::shared_ptr<StreamInner> inner;  // released after the lock
  std::optional<rt::Sender<Inbound>> closed_tx;
  const std::size_t len = bytes.size() - at;
  Reassembler::Result r;
  {
    std::lock_guard lock(m);
    auto it = table.find(id);
    if (it == table.end()) return;
    Slot& slot = it->second;
    Reassembler::Complete done;
    r = slot.reasm.push(flags, std::move(bytes), at, done);
    switch (r) {
      case Reassembler::Result::More:
        inner = slot.stream.lock();
        break;
      case Reassembler::Result::Complete: {
        Inbound in;
        in.kind = done.text ? Inbound::Kind::Text : Inbound::Kind::Binary;
        in.data = done.text ? unicode::utf8_lossy(std::move(done.bytes)) : std::move(done.bytes);
        in.credit = len;
        slot.tx.send(std::move(in));
        return;
      }
      case Reassembler::Result::TooBig:
        inner = slot.stream.lock();
        closed_tx.emplace(std::move(slot.tx));
        table.erase(it);
        break;
    }
  }
  if (r == Reassembler::Result::More) {
    if (inner) inner->consume(len);
    return;
  }
  StreamEnd end = StreamEnd::local(1009, "message too big");
  closed_tx->send(Inbound{Inbound::Kind::Closed, {}, 0, end});
  if (inner) inner->end_with(end);
  out.push_close(id, WireOut::frame(Frame::close(id, 1009, "message too big").encode()));
}

void Shared::on_close(Frame& f) {
  std::uint16_t code = 1000;
  std::string reason;
  if (!f.payload.empty()) {
    if (auto c = MuxClose::read(f.payload)) {
      code = c->code == 0 ? 1000 : c->code;
      reason = std::move(c->reason);
    }
  }
  std::shared_ptr<StreamInner> inner;
  std::optional<Slot> taken;
  {
    std::lock_guard lock(m);
    auto it = table.find(f.stream_id);
    if (it == table.end()) return;
    taken.emplace(std::move(it->second));
    table.erase(it);
    inner = taken->stream.lock();
  }
  if (taken->pending) taken->pending->set(OpenAnswer{OpenAnswer::Kind::Refused, code, reason});
  StreamEnd end = StreamEnd::peer(code, reason);
  if (inner) inner->end_with(end);
  taken->tx.send(Inbound{Inbound::Kind::Closed, {}, 0, end});
}

void Shared::shutdown(SessionEnd end) {
  std::unordered_map<std::uint32_t, Slot> taken;
  std::optional<rt::Sender<IncomingEvent>> inc;
  {
    std::lock_guard lock(m);
    if (shut) return;
    shut = true;
    taken.swap(table);
    inc = std::move(incoming);
    incoming.reset();
  }
  for (auto& [id, slot] : taken) {
    if (slot.pending) slot.pending->set(OpenAnswer{OpenAnswer::Kind::Closed, 0, {}});
    if (auto inner = slot.stream.lock()) inner->end_with(StreamEnd::lost());
    slot.tx.send(Inbound{Inbound::Kind::Closed, {}, 0, StreamEnd::lost()});
  }
  taken.clear();
  inc.reset();
  logging::debug(kLog, "mux 会话结束", {{"code", opt_code(end.code)}, {"local", end.local}, {"dead", end.dead}});
  out.end();
  end_signal.set(std::move(end));
}

boost::asio::awaitable<void> Shared::wait_ended() {
  auto [v, seen] = end_signal.get();
  while (!v) {
    auto change = end_signal.changed(seen);
    auto next = co_await std::move(change);
    v = std::move(next.first);
    seen = next.second;
  }
}

// ---------------------------------------------------------------- the three tasks

boost::asio::awaitable<void> Shared::writer() {
  // Frames queued together leave together, up to about half a megabyte per write.
  constexpr std::size_t kBatchBytes = 512 * 1024;
  for (;;) {
    auto next = out.next(kBatchBytes);
    std::vector<WireOut> items = co_await std::move(next);
    if (items.empty()) break;
    bool is_close = items.front().kind == WireOut::Kind::Close;
    bool ok;
    if (is_close) {
      auto sending = transport->send(std::move(items.front()), cfg.write_timeout);
      ok = co_await std::move(sending);
    } else {
      auto sending = transport->send_frames(std::move(items), cfg.write_timeout);
      ok = co_await std::move(sending);
    }
    if (!ok) {
      shutdown(SessionEnd{std::nullopt, "write failed", false, false});
      break;
    }
    if (is_close) {
      // Whoever queued the Close ends the session right after; the transport goes down only
      // once that end is recorded, so its cause is known to anyone who sees the connection end.
      auto ending = wait_ended();
      co_await std::move(ending);
      break;
    }
  }
  out.gone();
  auto closing = transport->close(cfg.write_timeout);
  co_await std::move(closing);
}

boost::asio::awaitable<void> Shared::reader() {
  // The reader does not race its read against the end signal: the writer closes the
  // transport after the end, which ends a pending read without cutting off a close the
  // writer still has to write.
  for (;;) {
    auto receiving = transport->receive();
    WireIn in = co_await std::move(receiving);
    switch (in.kind) {
      case WireIn::Kind::Frame: {
        touch();
        auto head = Frame::decode_header(in.bytes);
        if (!head) continue;
        if (head->type == static_cast<std::uint8_t>(FrameType::Data)) {
          // The payload stays in the received buffer until the message is put together.
          on_data(head->stream_id, head->flags, std::move(in.bytes), kHeaderSize);
        } else if (auto f = Frame::decode(std::move(in.bytes))) {
          on_frame(std::move(*f));
        }
        continue;
      }
      case WireIn::Kind::Alive:
        touch();
        continue;
      case WireIn::Kind::Close:
        shutdown(SessionEnd{in.code, std::move(in.reason), false, false});
        co_return;
      case WireIn::Kind::End:
        shutdown(SessionEnd{std::nullopt, {}, false, false});
        co_return;
    }
  }
}

boost::asio::awaitable<void> Shared::keepalive() {
  for (;;) {
    auto tick = cfg.clock->sleep(cfg.ping_interval);
    auto ended = wait_ended();
    auto race = std::move(tick) || std::move(ended);
    auto r = co_await std::move(race);
    if (r.index() == 1) co_return;
    bool idle;
    {
      std::lock_guard lock(m);
      if (shut) co_return;
      idle = cfg.clock->mono_ms() - last_rx_ms > cfg.idle_timeout.count();
    }
    if (idle) {
      out.push_ctrl(WireOut::close(1001, "heartbeat timeout"));
      shutdown(SessionEnd{std::nullopt, "heartbeat timeout", true, true});
      co_return;
    }
    ctrl(Frame{0, static_cast<std::uint8_t>(FrameType::Ping), 0, {}});
  }
}

// ---------------------------------------------------------------- Session

namespace {

void spawn_on(asio::strand<asio::io_context::executor_type>& strand, asio::awaitable<void> task,
              std::source_location where = std::source_location::current()) {
  asio::co_spawn(strand, std::move(task), [where](std::exception_ptr e) {
    if (e) rt::report_panic(rt::panic_info(e, where));
  });
}

}  // namespace

std::pair<Session, rt::Receiver<IncomingEvent>> Session::start(std::shared_ptr<Transport> transport,
                                                               SessionConfig config) {
  if (!config.clock) config.clock = rt::system_clock();
  if (config.max_fragment == 0) config.max_fragment = 1;
  auto shared = std::make_shared<Shared>(std::move(transport), std::move(config));
  auto [tx, rx] = rt::channel<IncomingEvent>();
  shared->incoming.emplace(std::move(tx));
  // One strand per session: the reader and the writer touch the transport, which is not
  // safe for concurrent use from several threads.
  auto strand = asio::make_strand(rt::Runtime::current().io());
  spawn_on(strand, [](std::shared_ptr<Shared> s) -> asio::awaitable<void> {
    auto w = s->writer();
    co_await std::move(w);
  }(shared));
  spawn_on(strand, [](std::shared_ptr<Shared> s) -> asio::awaitable<void> {
    auto r = s->reader();
    co_await std::move(r);
  }(shared));
  spawn_on(strand, [](std::shared_ptr<Shared> s) -> asio::awaitable<void> {
    auto k = s->keepalive();
    co_await std::move(k);
  }(shared));
  return {Session(shared), std::move(rx)};
}

boost::asio::awaitable<std::expected<MuxStream, OpenError>> Session::open(std::string payload) const {
  auto sh = shared_;
  auto pending = std::make_shared<rt::OnceCell<OpenAnswer>>();
  std::optional<MuxStream> stream;
  std::shared_ptr<StreamInner> inner;
  std::uint32_t id;
  {
    std::lock_guard lock(sh->m);
    if (sh->shut) co_return std::unexpected(OpenError{OpenError::Kind::Closed, 0, {}});
    if (sh->table.size() >= sh->cfg.max_streams) co_return std::unexpected(OpenError{OpenError::Kind::Full, 0, {}});
    id = sh->next_id;
    sh->next_id += 2;
    auto ns = sh->new_stream(id, pending);
    sh->table.emplace(id, std::move(ns.slot));
    inner = ns.inner;
    stream.emplace(std::make_unique<MuxStream::Parts>(MuxStream::Parts{std::move(ns.inner), std::move(ns.rx)}));
  }
  sh->ctrl(Frame{id, static_cast<std::uint8_t>(FrameType::Open), 0, std::move(payload)});

  auto answer = pending->wait();
  auto timeout = sh->cfg.clock->sleep(sh->cfg.open_timeout);
  auto race = std::move(answer) || std::move(timeout);
  auto r = co_await std::move(race);
  if (r.index() == 1) {
    inner->close(1000, "open timeout");
    co_return std::unexpected(OpenError{OpenError::Kind::Timeout, 0, {}});
  }
  const OpenAnswer* a = std::get<0>(r);
  switch (a->kind) {
    case OpenAnswer::Kind::Ok: co_return std::move(*stream);
    case OpenAnswer::Kind::Refused:
      co_return std::unexpected(OpenError{OpenError::Kind::Refused, a->code, a->reason});
    case OpenAnswer::Kind::Closed: break;
  }
  co_return std::unexpected(OpenError{OpenError::Kind::Closed, 0, {}});
}

void Session::close(std::uint16_t code, std::string reason) const {
  shared_->out.push_ctrl(WireOut::close(code, reason));
  shared_->shutdown(SessionEnd{code, std::move(reason), true, false});
}

bool Session::is_closed() const {
  std::lock_guard lock(shared_->m);
  return shared_->shut;
}

boost::asio::awaitable<SessionEnd> Session::wait_end() const {
  auto sh = shared_;
  auto waiting = sh->wait_ended();
  co_await std::move(waiting);
  co_return *sh->end_signal.value();
}

std::optional<SessionEnd> Session::end() const { return shared_->end_signal.value(); }

const SessionConfig& Session::config() const { return shared_->cfg; }

std::size_t Session::streams() const {
  std::lock_guard lock(shared_->m);
  return shared_->table.size();
}

// ---------------------------------------------------------------- streams

MuxStream::MuxStream() = default;
MuxStream::MuxStream(std::unique_ptr<Parts> parts) : p_(std::move(parts)) {}
MuxStream::MuxStream(MuxStream&&) noexcept = default;
MuxStream& MuxStream::operator=(MuxStream&&) noexcept = default;
MuxStream::~MuxStream() = default;

std::uint32_t MuxStream::id() const { return p_->inner->id; }
const SessionConfig& MuxStream::config() const { return p_->inner->session->cfg; }
std::optional<StreamEnd> MuxStream::ended() const { return p_->inner->ended(); }
void MuxStream::close(std::uint16_t code, std::string reason) { p_->inner->close(code, std::move(reason)); }

std::uint64_t MuxStream::send_window() const {
  std::lock_guard lock(p_->inner->m);
  return p_->inner->window;
}

boost::asio::awaitable<std::expected<void, SendError>> MuxStream::send(Message message) {
  std::shared_ptr<StreamInner> inner = p_->inner;
  const SessionConfig& cfg = inner->session->cfg;
  if (message.data.size() > cfg.max_message) co_return std::unexpected(SendError{SendError::Kind::TooBig, {}});
  auto locking = inner->write_lock.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  const std::uint8_t text = message.text ? kFlagText : 0;
  std::vector<WireOut> batch;

  if (message.data.empty()) {
    if (auto e = inner->ended()) co_return std::unexpected(SendError{SendError::Kind::Ended, *e});
    batch.push_back(WireOut::frame(Frame::header(inner->id, FrameType::Data, text)));
    if (!inner->session->out.push_data(inner->id, batch, inner)) {
      co_return std::unexpected(SendError{SendError::Kind::Ended, StreamEnd::lost()});
    }
    co_return std::expected<void, SendError>{};
  }

  // The fragments share the message's buffer; each wait for credit queues as many of them as
  // the window allows at once. A large buffer tells its sender when the last fragment cut from
  // it was written or dropped.
  const std::size_t total = message.data.size();
  const bool large = total > Outbox::kBacklog;
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::string> body;
  if (large) {
    body.reset(new std::string(std::move(message.data)),
               [released, owner = std::weak_ptr<StreamInner>(inner)](const std::string* b) {
                 delete b;
                 released->store(true);
                 wake_sender(owner);
               });
  } else {
    body = std::make_shared<std::string>(std::move(message.data));
  }
  std::size_t off = 0;
  while (off < total) {
    std::size_t allowed = 0;
    auto take_window = [&]() -> std::optional<StreamEnd> {
      std::lock_guard lock(inner->m);
      if (inner->end) return inner->end;
      if (inner->window > 0) {
        allowed = static_cast<std::size_t>(std::min<std::uint64_t>(total - off, inner->window));
        inner->window -= allowed;
      }
      return std::nullopt;
    };
    if (auto e = take_window()) co_return std::unexpected(SendError{SendError::Kind::Ended, *e});
    while (allowed == 0) {
      auto wake = inner->wake.async_wait();  // the generation is taken before the check
      if (auto e = take_window()) co_return std::unexpected(SendError{SendError::Kind::Ended, *e});
      if (allowed > 0) break;
      co_await std::move(wake);
    }
    for (const std::size_t end = off + allowed; off < end;) {
      std::size_t n = std::min(cfg.max_fragment, end - off);
      std::uint8_t flags = text | (off + n < total ? kFlagMore : 0);
      batch.push_back(WireOut::frame(Frame::header(inner->id, FrameType::Data, flags), body, off, n));
      off += n;
    }
    if (!inner->session->out.push_data(inner->id, batch, inner)) {
      co_return std::unexpected(SendError{SendError::Kind::Ended, StreamEnd::lost()});
    }
  }
  // The message is queued. A small one returns while the stream's backlog stays small, so
  // small messages still leave together; a large one returns once it was written, so a stream
  // holds one such message in memory rather than a window of them, and the sender's next
  // buffer reuses the memory this one gave back.
  body.reset();
  for (;;) {
    auto wake = inner->wake.async_wait();
    if (inner->ended()) break;
    if (large ? released->load() : inner->session->out.backlog(inner->id) <= Outbox::kBacklog) break;
    co_await std::move(wake);
  }
  co_return std::expected<void, SendError>{};
}

boost::asio::awaitable<std::expected<Message, StreamEnd>> MuxStream::recv() {
  auto popping = p_->rx.pop();
  std::optional<Inbound> in = co_await std::move(popping);
  if (!in) {
    if (auto e = p_->inner->ended()) co_return std::unexpected(*e);
    co_return std::unexpected(StreamEnd::lost());
  }
  switch (in->kind) {
    case Inbound::Kind::Text:
      p_->inner->consume(in->credit);
      co_return Message{true, std::move(in->data)};
    case Inbound::Kind::Binary:
      p_->inner->consume(in->credit);
      co_return Message{false, std::move(in->data)};
    case Inbound::Kind::Closed: break;
  }
  co_return std::unexpected(in->end);
}

void IncomingStream::reject(std::uint16_t code, std::string reason) {
  stream.close(code, std::move(reason));
}

}  // namespace zv_mux
