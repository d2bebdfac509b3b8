// The fake runner's own rules: it accepts a put or delete only when the change names the
// version it holds, sends its files that changed since the agreed base, and moves content in
// data frames; faults are played as the connection's script says.

#include "fake_runner.h"

#include <openssl/evp.h>

#include <limits>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>

#include "encoding/hex_lower.h"
#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "posix/regular_file.h"
#include "process_cpu.h"
#include "protocol_frames.h"
#include "ws_socket.h"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Plays the remote end of a file sync for tests: one thread takes connections from a FakeServer
// and speaks to the helper as a script says. A WebSocket of its own and a stream of a device link
// are both wrapped as a Conn, so serve runs the same conversation over either. serve reads the
// opening frames, may send the cloud folder's manifest, then loops, sending what a test queued and
// answering what arrives. The test's thread and the runner's thread meet in the members guarded by
// m_. Scripts and the agreed base should be set before the connection they are meant for arrives,
// and stop joins the thread.
std::string sha256_of(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Fetched once, as the helper's own hashing does.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // If the fetch failed, the static stays null for the life of the process, and EVP_sha256() is
  // used instead.
  EVP_Digest(bytes.data(), bytes.size(), md, &n, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), n));
}

namespace {

// What one wait brought. Nothing means the time passed. The code has a meaning only with Closed
// and stays 0 otherwise, so a connection recorded after a silent wait shows up as 0.
struct Incoming {
  enum Kind { Text, Binary, Closed, Nothing } kind = Nothing;
  std::string data;
  std::uint16_t code = 0;
};

// A file's bytes (a final link followed, as the runner's listing follows it); empty when it
// cannot be read.
std::string read_all(const fs::path& p) {
  auto file = posix::open_regular(p, posix::FinalLink::Follow);
  if (!file) return {};
  // No size limit is set, so the whole file lands in memory. A failed read gives the same empty
  // string as an empty file, and so the same digest.
  return posix::read_bounded(*file, std::numeric_limits<std::size_t>::max()).value_or(std::string());
}

std::string frame_of(const json::Object& o) { return json::to_string(json::Value(o)); }

// The caller must have checked that four bytes are there. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended: 00 00 01 02 gives 258.
std::uint32_t read_be32(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i])); };
  return (at(0) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
}

}  // namespace

// What serve needs from a transport. The calls with a default body are optional, so a stream of a
// device link can leave them out.
class FakeRunner::Conn {
 public:
  virtual ~Conn() = default;
  virtual Incoming next(std::chrono::milliseconds limit) = 0;
  virtual void text(std::string t) = 0;
  virtual void binary(std::string b) = 0;
  virtual void close(std::uint16_t code) = 0;
  // serve reads this to know how many opening frames to expect, and whether a new socket may end a
  // stall.
  virtual bool is_ws() const = 0;
  // With this default a ping asked for on a device link stream sends nothing, and pongs() stays at
  // 0.
  virtual void ping() {}
  virtual std::size_t pongs() const { return 0; }
  // A taken message's buffer, for the next one to land in.
  virtual void recycle(std::string) {}
  // Writes what is queued now, before a long step, rather than when the runner next waits.
  virtual void flush() {}
  // Takes nothing and sends nothing until the helper drops the connection (WsSocket::stall).
  virtual bool stall(std::chrono::milliseconds) { return false; }
};

namespace {

// A WebSocket of its own, read and written on the runner's thread.
class WsConn final : public FakeRunner::Conn {
 public:
  explicit WsConn(std::unique_ptr<WsSocket> p) : p_(std::move(p)) {}
  Incoming next(std::chrono::milliseconds limit) override {
    auto m = p_->next(limit);
    if (!m) return {};
    if (m->kind == WsSocket::Message::Text) return {Incoming::Text, std::move(m->data), 0};
    if (m->kind == WsSocket::Message::Binary) return {Incoming::Binary, std::move(m->data), 0};
    // A message that is neither text nor binary counts as the end of the connection.
    return {Incoming::Closed, {}, m->close_code};
  }
  void text(std::string t) override { p_->send_text(std::move(t)); }
  void binary(std::string b) override { p_->send_binary(std::move(b)); }
  void close(std::uint16_t code) override { p_->close(code); }
  bool is_ws() const override { return true; }
  void ping() override { p_->ping(); }
  std::size_t pongs() const override { return p_->pongs(); }
  void recycle(std::string b) override { p_->recycle(std::move(b)); }
  void flush() override { p_->flush(); }
  bool stall(std::chrono::milliseconds limit) override { return p_->stall(limit); }

 private:
  std::unique_ptr<WsSocket> p_;
};

// One stream of a device link: whole messages reassembled from fragments, credit given back
// for every message taken.
class MuxConn final : public FakeRunner::Conn {
 public:
  MuxConn(std::shared_ptr<FakeWsPeer> link, std::uint32_t id) : link_(std::move(link)), id_(id) {}
  Incoming next(std::chrono::milliseconds limit) override {
    // The deadline is set once, so fragments and skipped frames arriving meanwhile do not stretch
    // the wait past limit.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      auto m = link_->next(left);
      if (!m) return {};
      // The whole link went away without a close for this stream, so the code is the one WebSocket
      // reserves for an abnormal end.
      if (m->kind == FakeWsPeer::Message::Closed) return {Incoming::Closed, {}, 1006};
      // A frame starts with eight bytes: the stream id in 0 to 3, the type in 4, the flags in 5,
      // and two that are not looked at here. Shorter frames are skipped.
      if (m->kind != FakeWsPeer::Message::Binary || m->data.size() < 8) continue;
      const std::uint32_t sid = read_be32(m->data);
      const auto type = static_cast<std::uint8_t>(m->data[4]);
      const auto flags = static_cast<std::uint8_t>(m->data[5]);
      // One stream is served at a time; frames for another id are taken off the link and dropped.
      if (sid != id_) continue;
      std::string payload = m->data.substr(8);
      if (type == 4) {
        auto v = json::parse(payload);
        std::uint16_t code = 1000;
        // A payload of {"code":4001} gives 4001, an object without a code gives 0, and a payload
        // that is no JSON object leaves 1000.
        if (v && v->is_object()) code = static_cast<std::uint16_t>(json::u64_member(*v, "code").value_or(0));
        return {Incoming::Closed, {}, code};
      }
      if (type != 3) continue;
      if (!assembling_) {
        // Only the first fragment says whether the message is text; this bit is ignored on later
        // ones, matching what send writes.
        text_ = (flags & 1) != 0;
        assembling_ = true;
        buf_.clear();
      }
      buf_ += payload;
      // Flag 2 means more fragments follow, so nothing is returned and no credit is given yet.
      if (flags & 2) continue;
      assembling_ = false;
      // The size must be read before buf_ is moved out below. Credit goes back once for the whole
      // message, and an empty message gives none.
      const auto credit = static_cast<std::uint32_t>(buf_.size());
      if (credit > 0) link_->send_binary(mux_frame(id_, 5, 0, be32(credit)));
      return {text_ ? Incoming::Text : Incoming::Binary, std::move(buf_), 0};
    }
  }
  void text(std::string t) override { send(std::move(t), true); }
  void binary(std::string b) override { send(std::move(b), false); }
  void close(std::uint16_t code) override {
    // Ends this stream only. The link stays up, so start_device_link can accept another stream on
    // it.
    link_->send_binary(mux_frame(id_, 4, 0, "{\"code\":" + std::to_string(code) + ",\"reason\":\"\"}"));
  }
  bool is_ws() const override { return false; }

 private:
  // Cuts a message into fragments of at most 65,536 bytes. A text of 150,000 bytes goes out as
  // 65,536 with flags 3 (text, more follows), 65,536 with flags 2, and 18,928 with flags 0. The
  // loop tests its condition last, so an empty message still sends one frame.
  void send(std::string data, bool text) {
    constexpr std::size_t kFragment = 65'536;
    std::size_t off = 0;
    do {
      const std::size_t n = std::min(kFragment, data.size() - off);
      std::uint8_t flags = (off == 0 && text) ? 1 : 0;
      if (off + n < data.size()) flags |= 2;
      link_->send_binary(mux_frame(id_, 3, flags, std::string_view(data).substr(off, n)));
      off += n;
    } while (off < data.size());
  }
  std::shared_ptr<FakeWsPeer> link_;
  std::uint32_t id_;
  // Kept between calls of next together with text_ and buf_, so a message whose fragments straddle
  // a timeout is still put together by a later call.
  bool assembling_ = false;
  bool text_ = false;
  std::string buf_;
};

}  // namespace

FakeRunner::FakeRunner(FakeServer& server, fs::path cloud) : server_(server), cloud_(std::move(cloud)) {}

// The thread uses this object's members, so it must have ended before they are destroyed.
FakeRunner::~FakeRunner() { stop(); }

void FakeRunner::script(RunnerScript s) {
  std::lock_guard lock(m_);
  scripts_.push_back(std::move(s));
}

// Scripts are used up in the order they were queued, one for each served connection. With none
// left, the connection gets a default RunnerScript.
RunnerScript FakeRunner::next_script() {
  std::lock_guard lock(m_);
  if (scripts_.empty()) return {};
  RunnerScript s = std::move(scripts_.front());
  scripts_.erase(scripts_.begin());
  return s;
}

void FakeRunner::set_base(std::map<std::string, std::string> base) {
  std::lock_guard lock(m_);
  base_ = std::move(base);
}

std::map<std::string, std::string> FakeRunner::base() const {
  std::lock_guard lock(m_);
  return base_;
}

// One list for each served connection, in order, starting with its opening text frames. Binary
// frames are kept apart, in data_frames.
std::vector<std::vector<std::string>> FakeRunner::frames() const {
  std::lock_guard lock(m_);
  return frames_;
}

// A connection that serve leaves because stop was called adds no code, so this list can be shorter
// than frames().
std::vector<std::uint16_t> FakeRunner::close_codes() const {
  std::lock_guard lock(m_);
  return closes_;
}

// A connection counts from the moment serve begins, before its opening frames are read.
int FakeRunner::connections() const {
  std::lock_guard lock(m_);
  return static_cast<int>(frames_.size());
}

// Counts file content without the frame headers, over all connections, whether or not the push was
// accepted in the end.
std::uint64_t FakeRunner::pushed_bytes() const {
  std::lock_guard lock(m_);
  return pushed_total_;
}

// Runs from a connection's first "need" to its latest data frame; a later connection that takes
// pushes overwrites it.
std::chrono::nanoseconds FakeRunner::push_time() const {
  std::lock_guard lock(m_);
  return push_time_;
}

std::map<std::string, bool> FakeRunner::checked_pushes() const {
  std::lock_guard lock(m_);
  return checked_pushes_;
}

// Written as serve returns, and only if that connection asked for content, so it is not current
// while the connection runs.
double FakeRunner::push_cpu_seconds() const {
  std::lock_guard lock(m_);
  return push_cpu_;
}

// Keyed by the runner's own change ids. These start again at r1 on each connection, so a later
// connection can overwrite an earlier entry.
std::map<std::string, std::string> FakeRunner::rejects() const {
  std::lock_guard lock(m_);
  return rejects_;
}

// Sent on the next pass of serve's loop, as text when it starts with '{' and as binary otherwise.
// serve empties the queue when a connection begins, so inject only once the connection is up.
void FakeRunner::inject(std::string frame) {
  std::lock_guard lock(m_);
  injected_.push_back(std::move(frame));
}

// A flag and not a count: several calls before the loop's next pass lead to one round of changes.
void FakeRunner::announce() {
  std::lock_guard lock(m_);
  announce_ = true;
}

void FakeRunner::control_ping() {
  std::lock_guard lock(m_);
  ++pings_asked_;
}

// A copy that serve's loop refreshes on each pass, so it may trail the socket by one pass, and it
// starts from 0 with each connection.
std::size_t FakeRunner::pongs() const {
  std::lock_guard lock(m_);
  return pongs_;
}

std::uint64_t FakeRunner::cursor() const {
  std::lock_guard lock(m_);
  return cursor_;
}

std::vector<std::vector<std::string>> FakeRunner::data_frames() const {
  std::lock_guard lock(m_);
  return data_;
}

void FakeRunner::start() {
  // Must come before the thread starts, since the thread asks the server for sockets straight
  // away.
  server_.hand_over_websockets();
  thread_ = std::thread([this] {
    while (!stop_) {
      // A socket that arrived during a stall is served before a new one is asked for. The short
      // wait lets the loop notice stop_.
      auto socket = next_socket_ ? std::move(next_socket_) : server_.next_ws_socket(100ms);
      if (!socket) continue;
      WsConn conn(std::move(socket));
      serve(conn, next_script());
    }
  });
}

void FakeRunner::start_device_link() {
  thread_ = std::thread([this] {
    while (!stop_) {
      auto link = server_.next_ws(100ms);
      if (!link) continue;
      // Whatever comes first is taken as the link's hello without a look at its content; a link
      // silent for five seconds is given up.
      auto hello = link->next(5s);
      if (!hello) continue;
      link->send_text(R"({"conn_id":"fake-runner"})");
      while (!stop_) {
        auto m = link->next(100ms);
        if (!m) continue;
        if (m->kind == FakeWsPeer::Message::Closed) break;
        // Only a frame of type 1 opens a stream. It is answered with type 2 under the same id, and
        // the stream is then served to its end on this thread before the link is read again.
        if (m->kind != FakeWsPeer::Message::Binary || m->data.size() < 8 || m->data[4] != 1) continue;
        const std::uint32_t id = read_be32(m->data);
        link->send_binary(mux_frame(id, 2, 0, {}));
        MuxConn conn(link, id);
        serve(conn, next_script());
      }
    }
  });
}

// May be called again, as the destructor does after an explicit stop. Neither start method sets
// stop_ back, so a stopped runner does not serve again.
void FakeRunner::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// Runs one connection from its opening frames to its end on the runner's thread. The script is
// this call's own copy, so entries used up in it do not affect other connections.
void FakeRunner::serve(Conn& conn, RunnerScript script) {
  std::size_t index;
  {
    std::lock_guard lock(m_);
    frames_.emplace_back();
    data_.emplace_back();
    // An index is kept, and not a reference, because frames_ and data_ may move their elements as
    // they grow.
    index = frames_.size() - 1;
    // Requests left from an earlier connection are dropped. cursor_ and base_ carry over, which is
    // what a resumed connection builds on.
    injected_.clear();
    announce_ = false;
    pings_asked_ = 0;
    pongs_ = 0;
  }
  auto record = [&](const std::string& t) {
    std::lock_guard lock(m_);
    frames_[index].push_back(t);
  };
  auto ended = [&](std::uint16_t code) {
    std::lock_guard lock(m_);
    closes_.push_back(code);
  };
  // The ticket frame (on a WebSocket) and the hello.
  bool resumed = false;
  for (int i = 0; i < (conn.is_ws() ? 2 : 1); ++i) {
    Incoming m = conn.next(5s);
    // Silence or a binary frame at this point ends the conversation too, with code 0.
    if (m.kind != Incoming::Text) return ended(m.code);
    record(m.data);
    if (m.data.find("\"cursor\"") != std::string::npos) resumed = true;
  }
  if (script.start == RunnerScript::Start::CloseAtOnce) {
    conn.close(script.close_code);
    Incoming m;
    // Reads past whatever the helper had already sent, until it closes or is silent for two
    // seconds.
    do {
      m = conn.next(2s);
    } while (m.kind == Incoming::Text || m.kind == Incoming::Binary);
    return ended(m.code);
  }
  if (script.start == RunnerScript::Start::Error) conn.text(script.error_frame);
  // With any other start the loop below still runs and reads frames, but no manifest is sent and
  // the helper's manifest brings no changes.
  const bool serving = script.start == RunnerScript::Start::Serve;
  if (serving || script.start == RunnerScript::Start::WelcomeOnly) conn.text(script.welcome);

  // The cloud folder as it stands now; what waits to be sent goes first.
  auto cloud_files = [&] {
    conn.flush();
    std::map<std::string, std::string> files;
    if (!fs::exists(cloud_)) return files;
    // Named lexically: fs::relative would resolve both paths anew for every file.
    for (auto it = fs::recursive_directory_iterator(cloud_); it != fs::recursive_directory_iterator(); ++it) {
      // Files are read whole, and their paths relative to the folder are written with forward
      // slashes to match those in the protocol.
      if (it->is_regular_file()) files[it->path().lexically_relative(cloud_).generic_string()] = read_all(it->path());
    }
    return files;
  };
  auto cloud_sha = [&](const std::string& path) {
    std::error_code ec;
    // No file counts as the empty digest, so an empty base_sha256 in a change stands for "nothing
    // there yet".
    if (!fs::is_regular_file(cloud_ / path, ec)) return std::string();
    return sha256_of(read_all(cloud_ / path));
  };
  auto cloud_mode = [&](const std::string& path) {
    std::error_code ec;
    // The permissions of a link itself are read, not those of its target, while the content is
    // read through the link.
    const auto perms = fs::symlink_status(cloud_ / path, ec).permissions();
    return json::Value::u64(static_cast<std::uint64_t>(perms & fs::perms::all));
  };
  auto set_base = [&](const std::string& path, std::optional<std::string> sha) {
    std::lock_guard lock(m_);
    if (sha) {
      base_[path] = *sha;
    } else {
      base_.erase(path);
    }
  };
  auto base_of = [&](const std::string& path) {
    std::lock_guard lock(m_);
    auto it = base_.find(path);
    return it == base_.end() ? std::string() : it->second;
  };

  for (const auto& f : script.extra_frames) {
    conn.text(f);
    // A runner that no longer knows the cursor compares manifests, as on a fresh connection.
    if (f.find("\"cursor_expired\"") != std::string::npos) resumed = false;
  }
  if (serving && !(script.live && resumed)) {
    json::Array entries;
    // The directories that hold files are listed too, as a runner lists them.
    std::set<std::string> dirs;
    const auto files = cloud_files();
    for (const auto& [path, content] : files) {
      // For a/b/c.txt this adds "a" and "a/b". The set drops repeats and sorts a parent ahead of
      // what lies in it. Empty directories are not listed.
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        dirs.insert(path.substr(0, slash));
      }
    }
    for (const std::string& dir : dirs) {
      json::Object e;
      e.push_back("path", dir);
      e.push_back("kind", "dir");
      e.push_back("mode", 493);
      entries.emplace_back(std::move(e));
    }
    for (const auto& [path, content] : files) {
      json::Object e;
      e.push_back("path", path);
      e.push_back("kind", "file");
      e.push_back("size", json::Value::u64(content.size()));
      e.push_back("sha256", sha256_of(content));
      // JSON holds the mode in decimal: 420 is octal 0644, and the 493 used for directories is
      // 0755.
      e.push_back("mode", script.send_modes ? cloud_mode(path) : json::Value::u64(420));
      entries.emplace_back(std::move(e));
    }
    // In pages, as the helper sends its own: a large cloud folder never makes a frame above the
    // helper's limit. An empty manifest is one page.
    const std::size_t per_page = std::max<std::size_t>(script.manifest_page, 1);
    std::size_t at = 0;
    do {
      // Five entries with pages of two give frames of 2, 2 and 1, and only the last says done.
      // Moving entries out leaves the vector's size as it was, so the loop's test still holds.
      const std::size_t end = std::min(entries.size(), at + per_page);
      json::Array page(std::make_move_iterator(entries.begin() + at), std::make_move_iterator(entries.begin() + end));
      json::Object manifest;
      manifest.push_back("type", "manifest");
      manifest.push_back("entries", std::move(page));
      manifest.push_back("done", end == entries.size());
      conn.text(frame_of(manifest));
      at = end;
    } while (at < entries.size());
  }

  // A change offered to the helper, kept until it is acked or rejected. The content is held here
  // so that a "need" gets the bytes that were announced, even if the file has changed since.
  struct Mine {
    std::string path;
    std::string content;
    std::string sha;
  };
  // A put from the helper whose content is still arriving, kept from the "need" until `size` bytes
  // are in.
  struct Push {
    std::string path;
    std::string sha;
    std::uint64_t size = 0;
    std::string bytes;
    std::uint64_t received = 0;
    // With `expect_pushes`: the file it should be, and whether what came so far is that file's.
    const RunnerScript::Expected* expected = nullptr;
    bool same = true;
  };
  std::map<std::string, Mine> mine;
  std::map<std::string, Push> pushes;
  std::map<std::string, std::string> helper;  // the helper's manifest: path → digest
  int next_id = 0;
  std::uint64_t pulled_bytes = 0;
  std::uint64_t pushed_bytes = 0;
  bool needed = false;
  auto first_need = std::chrono::steady_clock::now();
  double first_need_cpu = process_cpu_seconds();
  // The process's CPU time is read once the connection ends: reading it sums over every
  // thread, too dear for each file.
  struct PushCpu {
    FakeRunner& runner;
    const bool& needed;
    const double& from;
    // As a destructor this runs on every way out of serve. The members are references, so it sees
    // the final values, and the object is declared after the variables it refers to so that it
    // goes first.
    ~PushCpu() {
      if (!needed) return;
      const double cpu = process_cpu_seconds() - from;
      std::lock_guard lock(runner.m_);
      runner.push_cpu_ = cpu;
    }
  } push_cpu{*this, needed, first_need_cpu};

  auto send_change = [&](const std::string& path, const std::string& content, bool bad) {
    const std::string id = "r" + std::to_string(++next_id);
    const std::string sha = sha256_of(content);
    mine[id] = Mine{path, content, sha};
    json::Object c;
    c.push_back("type", "change");
    c.push_back("id", id);
    c.push_back("op", "put");
    c.push_back("path", path);
    c.push_back("kind", "file");
    // A bad digest goes only into the frame. mine keeps the true one, ready for the second try
    // after a "checksum" reject.
    c.push_back("sha256", bad ? std::string(64, '0') : sha);
    c.push_back("size", json::Value::u64(content.size()));
    if (script.send_modes) c.push_back("mode", cloud_mode(path));
    if (script.live) {
      std::lock_guard lock(m_);
      c.push_back("cursor", std::to_string(++cursor_));
    }
    std::string text = frame_of(c);
    // Goes in just before the closing brace, so change_members must be bare members: "b":2 turns
    // {"a":1} into {"a":1,"b":2}.
    if (!script.change_members.empty()) text.insert(text.size() - 1, "," + script.change_members);
    conn.text(text);
  };
  int acks = 0;
  // An answer to one of the helper's changes; true when the script cuts the connection now.
  auto answer = [&](const std::string& id, std::optional<std::string> code) {
    json::Object a;
    a.push_back("type", code ? "reject" : "ack");
    a.push_back("id", id);
    if (code) a.push_back("code", *code);
    if (!code && script.ack_cursors) {
      std::lock_guard lock(m_);
      a.push_back("cursor", std::to_string(++cursor_));
    }
    conn.text(frame_of(a));
    if (!code) ++acks;
    // Only acks count towards the cut. With cut_after_acks at 2 the second ack returns true, and
    // the caller then has to leave through cut().
    return !code && script.cut_after_acks && acks >= *script.cut_after_acks;
  };
  // Every cloud file the helper does not agree on yet, then "caught_up".
  auto send_changed = [&] {
    for (const auto& [path, content] : cloud_files()) {
      const std::string sha = sha256_of(content);
      auto h = helper.find(path);
      // Skips a file when the helper's manifest lists this very content or when the agreed base
      // already has it.
      if ((h != helper.end() && h->second == sha) || base_of(path) == sha) continue;
      send_change(path, content, script.bad_digest.contains(path));
    }
    if (script.live && script.caught_up) {
      std::lock_guard lock(m_);
      conn.text(R"({"type":"caught_up","cursor":")" + std::to_string(cursor_) + "\"}");
    }
  };
  // No manifest was sent on a resumed live connection, so changes go out at once, judged against
  // the agreed base alone.
  if (script.live && resumed && serving) {
    helper.clear();
    send_changed();
  }
  auto cut = [&] {
    // The hook runs before the close is sent, so a test can change things while the helper still
    // believes it is connected.
    if (script.at_cut) script.at_cut();
    conn.close(script.cut_code);
    Incoming m;
    do {
      m = conn.next(2s);
    } while (m.kind == Incoming::Text || m.kind == Incoming::Binary);
    ended(m.code);
  };

  auto pinged_at = std::chrono::steady_clock::now();
  auto text_pinged_at = pinged_at;
  while (!stop_) {
    if (script.text_pings && std::chrono::steady_clock::now() - text_pinged_at >= *script.text_pings) {
      text_pinged_at = std::chrono::steady_clock::now();
      conn.text(R"({"type":"ping","t":1})");
    }
    std::vector<std::string> inject;
    bool announce = false;
    int pings = 0;
    {
      std::lock_guard lock(m_);
      // Requests are swapped out under the lock and sent after it is released, so a test's thread
      // is not held up by socket writes.
      inject.swap(injected_);
      std::swap(announce, announce_);
      std::swap(pings, pings_asked_);
      pongs_ = conn.pongs();
    }
    if (script.control_pings && std::chrono::steady_clock::now() - pinged_at >= *script.control_pings) {
      pinged_at = std::chrono::steady_clock::now();
      ++pings;
    }
    for (; pings > 0; --pings) conn.ping();
    for (auto& t : inject) {
      if (!t.empty() && t[0] == '{') {
        conn.text(std::move(t));
      } else {
        conn.binary(std::move(t));
      }
    }
    if (announce) {
      // The manifest from the start of the connection is out of date by now. A file that changed
      // and then went back to its first content would match it and be skipped.
      helper.clear();
      send_changed();
    }
    // The short wait bounds how long injected frames, announcements, pings and stop_ have to wait
    // for their turn.
    Incoming m = conn.next(20ms);
    if (m.kind == Incoming::Nothing) continue;
    if (m.kind == Incoming::Closed) return ended(m.code);
    if (m.kind == Incoming::Binary) {
      {
        std::lock_guard lock(m_);
        // Only the first 256 bytes are kept, enough to show a header without holding whole pushes
        // in memory.
        data_[index].push_back(m.data.size() > 256 ? m.data.substr(0, 256) : m.data);
      }
      // Whatever the frame turns out to be, its buffer goes back for the next one.
      struct Recycle {
        Conn& conn;
        std::string& buffer;
        ~Recycle() { conn.recycle(std::move(buffer)); }
      } recycle{conn, m.data};
      if (m.data.size() < 4) continue;
      const std::uint32_t h = read_be32(m.data);
      // A data frame is a four-byte header length, the JSON header, then the content. With
      // {"id":"c1"}, 11 bytes long, the content starts at byte 15.
      auto header = json::parse(std::string_view(m.data).substr(4, h));
      if (!header || !header->is_object()) continue;
      const std::string id = json::string_or(header->as_object(), "id");
      auto p = pushes.find(id);
      if (p == pushes.end()) continue;
      const std::string_view content = std::string_view(m.data).substr(4 + h);
      if (script.expect_pushes) {
        const RunnerScript::Expected* e = p->second.expected;
        // Compared in place against the slice that starts at `received`, so this must come before
        // `received` grows. One mismatch leaves `same` false for good.
        p->second.same = p->second.same && e != nullptr && p->second.received <= e->content.size() &&
                         std::string_view(e->content).substr(p->second.received, content.size()) == content;
      } else if (!script.sink_pushes) {
        // Appended in order of arrival; the header's offset is not read.
        p->second.bytes.append(content);
      }
      p->second.received += content.size();
      pushed_bytes += content.size();
      {
        std::lock_guard lock(m_);
        pushed_total_ += content.size();
        push_time_ = std::chrono::steady_clock::now() - first_need;
      }
      // Counts the content of all files on this connection. The test comes before the completion
      // step, so the file that reaches the limit is not acked.
      if (script.cut_push_after && pushed_bytes >= *script.cut_push_after) return cut();
      if (script.stall_push_after && pushed_bytes >= *script.stall_push_after) {
        if (script.at_stall) script.at_stall();
        // The helper's drop may never reach this end (its close waits behind the bytes this end
        // no longer takes): its next connection ends the stall too.
        while (!stop_ && !conn.stall(100ms)) {
          if (!conn.is_ws()) continue;
          if (auto next = server_.next_ws_socket(1ms)) {
            // Kept for start's loop, which serves it as the next connection once this one returns.
            next_socket_ = std::move(next);
            break;
          }
        }
        return ended(1006);
      }
      if (p->second.received < p->second.size) continue;
      bool cutting = false;
      // The bytes were not kept, so there is nothing to hash: the push is acked as it is, and
      // neither the cloud folder nor the base changes.
      if (script.sink_pushes) {
        cutting = answer(id, std::nullopt);
      } else if (script.expect_pushes) {
        const RunnerScript::Expected* e = p->second.expected;
        // The length has to match as well, since a correct beginning alone would keep `same` true.
        // Nothing is written to the cloud folder in this mode.
        const bool same = p->second.same && e != nullptr && p->second.received == e->content.size() &&
                          p->second.sha == e->sha256;
        {
          std::lock_guard lock(m_);
          checked_pushes_[p->second.path] = same;
        }
        if (same) {
          set_base(p->second.path, p->second.sha);
          cutting = answer(id, std::nullopt);
        } else {
          answer(id, "checksum");
        }
      } else if (sha256_of(p->second.bytes) != p->second.sha) {
        answer(id, "checksum");
      } else {
        fs::create_directories((cloud_ / p->second.path).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the file is written
        // out before the ack goes.
        std::ofstream(cloud_ / p->second.path, std::ios::binary | std::ios::trunc) << p->second.bytes;
        set_base(p->second.path, p->second.sha);
        cutting = answer(id, std::nullopt);
      }
      // Done after the last use of p, which the erase makes invalid.
      pushes.erase(p);
      if (cutting) return cut();
      continue;
    }
    record(m.data);
    auto v = json::parse(m.data);
    if (!v || !v->is_object()) continue;
    const json::Object& f = v->as_object();
    const std::string type = json::string_or(f, "type");
    if (type == "manifest") {
      if (const json::Value* es = f.find("entries"); es && es->is_array()) {
        for (const auto& e : es->as_array()) {
          // Entries add up over the pages; changes are worked out only after the page marked done.
          if (e.is_object()) helper[json::string_or(e.as_object(), "path")] = json::string_or(e.as_object(), "sha256");
        }
      }
      const json::Value* done = f.find("done");
      if (!serving || !script.send_changes || !done || !done->is_bool() || !done->as_bool()) continue;
      send_changed();
    } else if (type == "change") {
      const std::string id = json::string_or(f, "id");
      const std::string path = json::string_or(f, "path");
      std::error_code ec;
      // The change gets no answer at all, neither "need" nor ack, and stays pending on the
      // helper's side.
      if (script.hold_pushes) continue;
      if (auto refused = script.refuse.find(path); refused != script.refuse.end()) {
        answer(id, refused->second);
        continue;
      }
      if (!script.reject_pushes && json::string_or(f, "op") == "move") {
        const std::string from = json::string_or(f, "from");
        // A move names the version held at the old path and needs the new path to be free;
        // otherwise it is a conflict.
        if (!from.empty() && json::string_or(f, "base_sha256") == cloud_sha(from) && !fs::exists(cloud_ / path, ec)) {
          fs::create_directories((cloud_ / path).parent_path());
          fs::rename(cloud_ / from, cloud_ / path);
          set_base(from, std::nullopt);
          set_base(path, json::string_or(f, "sha256"));
          answer(id, std::nullopt);
        } else {
          answer(id, "conflict");
        }
        continue;
      }
      if (!script.reject_pushes && json::string_or(f, "op") == "delete" && json::string_or(f, "base_sha256") == "dir") {
        // Removes a directory only if it is empty. One with content gives an error and so a
        // conflict, while one already gone gives no error and is acked.
        fs::remove(cloud_ / path, ec);
        answer(id, ec ? std::optional<std::string>("conflict") : std::nullopt);
        continue;
      }
      // A put cannot land where a directory stands. One look at the path tells both.
      const fs::file_status held = fs::status(cloud_ / path, ec);
      const std::string held_sha = fs::is_regular_file(held) ? sha256_of(read_all(cloud_ / path)) : std::string();
      // If the helper bases its change on digest X while the folder holds Y, it is a conflict. A
      // directory has the empty digest, just like a missing path, so a put onto one needs the
      // check of its own.
      if (script.reject_pushes || json::string_or(f, "base_sha256") != held_sha ||
          (json::string_or(f, "op") == "put" && fs::is_directory(held))) {
        answer(id, "conflict");
      } else if (json::string_or(f, "op") == "delete") {
        fs::remove(cloud_ / path);
        set_base(path, std::nullopt);
        answer(id, std::nullopt);
      } else if (json::u64_member(f, "size").value_or(0) == 0) {
        fs::create_directories((cloud_ / path).parent_path());
        std::ofstream(cloud_ / path, std::ios::binary | std::ios::trunc);
        set_base(path, json::string_or(f, "sha256"));
        if (answer(id, std::nullopt)) return cut();
      } else {
        Push push{path, json::string_or(f, "sha256"), json::u64_member(f, "size").value_or(0), {}, 0};
        if (script.expect_pushes) {
          auto e = script.expect_pushes->find(path);
          // The pointer stays good because script lives as long as this call. A path that is not
          // expected keeps a null pointer and is rejected with "checksum" once its bytes are in.
          if (e != script.expect_pushes->end()) push.expected = &e->second;
        }
        pushes[id] = std::move(push);
        if (!needed) {
          // The clock starts at the first request for content on this connection, before the hook
          // runs and the "need" is sent.
          first_need = std::chrono::steady_clock::now();
          first_need_cpu = process_cpu_seconds();
        }
        needed = true;
        if (script.at_offer) script.at_offer();
        conn.text(R"({"type":"need","id":")" + id + R"(","offset":0})");
      }
    } else if (type == "need") {
      if (script.at_need) script.at_need();
      // Scripted frames replace the real content for this id, which lets a test send malformed or
      // misplaced data.
      if (auto scripted = script.data_for.find(json::string_or(f, "id")); scripted != script.data_for.end()) {
        for (const std::string& d : scripted->second) {
          if (!d.empty() && d[0] == '{') {
            conn.text(d);
          } else {
            conn.binary(d);
          }
        }
        continue;
      }
      auto it = mine.find(json::string_or(f, "id"));
      if (it == mine.end()) continue;
      const std::string& content = it->second.content;
      // Ten bytes in chunks of four go out at offsets 0, 4 and 8, the last with two bytes. An
      // offset at or past the end sends nothing. The chunk size must be above zero or the loop
      // would not advance.
      for (std::uint64_t off = json::u64_member(f, "offset").value_or(0); off < content.size(); off += script.chunk) {
        const std::string piece = content.substr(off, script.chunk);
        std::string header = R"({"id":")" + it->first + R"(","offset":)" + std::to_string(off) + "}";
        conn.binary(data_frame_with_header(header, piece));
        pulled_bytes += piece.size();
        // Tested after each piece, so the cut can fall in the middle of a file. The count covers
        // all pulls on this connection.
        if (script.cut_pull_after && pulled_bytes >= *script.cut_pull_after) return cut();
      }
    } else if (type == "ack" || type == "reject") {
      auto it = mine.find(json::string_or(f, "id"));
      if (it == mine.end()) continue;
      // Copied because the erase destroys the entry, and the copy is still needed for the base or
      // for a second try.
      Mine done = it->second;
      mine.erase(it);
      if (type == "ack") {
        // The base moves only when the helper confirms, so a change cut off before its ack is
        // offered again later.
        set_base(done.path, done.sha);
        continue;
      }
      {
        std::lock_guard lock(m_);
        rejects_[json::string_or(f, "id")] = json::string_or(f, "code");
      }
      // The erase succeeds once for each path, so the change is sent again a single time, with the
      // true digest and a new id.
      if (json::string_or(f, "code") == "checksum" && script.bad_digest.erase(done.path) > 0) {
        send_change(done.path, done.content, false);
      }
    } else if (type == "ping" && script.answer_pings) {
      json::Object pong;
      pong.push_back("type", "pong");
      const json::Value* t = f.find("t");
      pong.push_back("t", t ? *t : json::Value());
      conn.text(frame_of(pong));
    }
  }
}

}  // namespace testing_support
