// A fake cloud runner for sync tests: it holds a cloud folder on disk and speaks the file
// channel behind the fake server's WebSocket (or one stream of a device link), with rules of
// its own and faults a test scripts per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"

namespace testing_support {

// What the runner does on one connection.
struct RunnerScript {
  enum class Start { Serve, Silent, CloseAtOnce, Error, WelcomeOnly };
  Start start = Start::Serve;
  std::uint16_t close_code = 1006;  // CloseAtOnce
  std::string error_frame;          // Error: the whole "error" frame
  std::string welcome = R"({"type":"welcome"})";
  // Frames sent after the welcome, before the runner's manifest.
  std::vector<std::string> extra_frames;
  // What to send when the helper asks for the content of a change of `extra_frames`: raw data
  // frames, and text frames (those beginning with "{").
  std::map<std::string, std::vector<std::string>> data_for;
  // Members added to every change the runner sends (e.g. "origin_device_id":"dev_x").
  std::string change_members;
  // Runs when the helper asks for the content of a change, before anything is sent.
  std::function<void()> at_need;
  // Runs when a put of the helper's arrives, before the runner asks for its content.
  std::function<void()> at_offer;
  // Takes the helper's content without keeping or checking it (for throughput measurements).
  bool sink_pushes = false;
  // The files the helper is to push (path → content and its digest): each push is compared
  // with its file byte for byte as it arrives, and its claimed digest with the file's, then
  // answered and forgotten, neither written into the cloud folder nor kept (for measurements:
  // a runner elsewhere takes the content without this computer's disk or memory). A push that
  // differs or was not expected is refused with "checksum"; checked_pushes() tells which.
  struct Expected {
    std::string content;
    std::string sha256;
  };
  std::shared_ptr<const std::map<std::string, Expected>> expect_pushes;
  // Refuses every change of the helper with "conflict".
  bool reject_pushes = false;
  // Refuses the helper's changes of these paths with the code given (e.g. "quota_exceeded").
  std::map<std::string, std::string> refuse;
  // Takes the helper's changes without ever answering them.
  bool hold_pushes = false;
  // Sends its own changes (cloud files that differ from both the helper's and the agreed base).
  bool send_changes = true;
  // States each cloud file's permission bits in its manifest entry and its changes; otherwise
  // the manifest says 0o644 and changes say nothing.
  bool send_modes = false;
  std::uint64_t chunk = 65'536;
  // Entries per "manifest" page; the helper pages its own manifest by the same count.
  std::size_t manifest_page = 2'000;
  // Cuts the connection (close with `cut_code`) once this many bytes of a pull were sent, or
  // of a push were received; `at_cut` runs just before.
  std::optional<std::uint64_t> cut_pull_after;
  std::optional<std::uint64_t> cut_push_after;
  // Stops reading and writing, with the connection left open, once this many bytes of a push
  // were received (WebSocket connections only): a runner that no longer takes data, or a link
  // gone half-open. The connection ends once the helper drops it; `at_stall` runs as it stalls.
  std::optional<std::uint64_t> stall_push_after;
  std::function<void()> at_stall;
  std::uint16_t cut_code = 1001;
  std::function<void()> at_cut;
  // Paths whose first change carries a wrong digest; a "checksum" refusal makes the runner send
  // the change again, correctly.
  std::set<std::string> bad_digest;
  // Speaks the live protocol: every change it sends carries a cursor, a hello with a cursor
  // gets the changes since the agreed base instead of a manifest, and "caught_up" follows.
  bool live = false;
  // Sends {"type":"caught_up"} (live) after its changes; off to hold the helper unsettled.
  bool caught_up = true;
  // Answers the helper's "ping" frames with "pong".
  bool answer_pings = true;
  // Sends a WebSocket ping this often (WebSocket connections only).
  std::optional<std::chrono::milliseconds> control_pings;
  // Sends a "ping" frame this often.
  std::optional<std::chrono::milliseconds> text_pings;
  // Its acknowledgements of the helper's changes carry a cursor, as a runner that keeps a
  // change feed does.
  bool ack_cursors = false;
  // Cuts the connection (close with `cut_code`) once it has acknowledged this many of the
  // helper's changes.
  std::optional<int> cut_after_acks;
};

class FakeRunner {
 public:
  FakeRunner(FakeServer& server, std::filesystem::path cloud);
  ~FakeRunner();
  FakeRunner(const FakeRunner&) = delete;
  FakeRunner& operator=(const FakeRunner&) = delete;

  // Scripts the next connections in order; later ones get the default script.
  void script(RunnerScript s);
  // The digests the runner agrees on with the helper (its own view of the base).
  void set_base(std::map<std::string, std::string> base);
  std::map<std::string, std::string> base() const;

  // Serves every WebSocket the server accepts, on a thread of its own.
  void start();
  // Serves device-link connections: answers the link's hello, then serves each stream the
  // helper opens on it as one connection.
  void start_device_link();
  void stop();

  // Text frames the helper sent, per connection (the ticket frame first on a WebSocket).
  std::vector<std::vector<std::string>> frames() const;
  // Whether each connection ended with the helper's Close frame, and its code.
  std::vector<std::uint16_t> close_codes() const;
  int connections() const;

  // Content bytes of the helper's pushes received, and the time from the first "need" sent to
  // the last byte of the last push.
  std::uint64_t pushed_bytes() const;
  std::chrono::nanoseconds push_time() const;
  // The helper's pushes that `expect_pushes` checked: path → whether they were the expected
  // file, byte for byte and by digest.
  std::map<std::string, bool> checked_pushes() const;
  // The process's CPU time from that first "need" to the end of the connection (every thread of
  // the process, this end's too).
  double push_cpu_seconds() const;

  // The runner's change frames the helper answered with "reject": id → code.
  std::map<std::string, std::string> rejects() const;

  // Live connections: the next pass of the serving loop sends this frame as it is: a text frame
  // when it begins with "{", else a binary one (a data frame).
  void inject(std::string frame);
  // Live connections: the next pass sends a change for every cloud file that differs from the
  // agreed base, then "caught_up".
  void announce();
  // The next pass of the serving loop sends a WebSocket ping (WebSocket connections only).
  void control_ping();
  // The WebSocket pongs the helper answered with on the current connection.
  std::size_t pongs() const;
  // The cursor of the runner's last change.
  std::uint64_t cursor() const;
  // Binary frames the helper sent, per connection.
  std::vector<std::vector<std::string>> data_frames() const;

  class Conn;

 private:
  void serve(Conn& conn, RunnerScript script);
  RunnerScript next_script();

  FakeServer& server_;
  std::filesystem::path cloud_;
  mutable std::mutex m_;
  std::vector<RunnerScript> scripts_;
  std::map<std::string, std::string> base_;
  std::vector<std::vector<std::string>> frames_;
  std::vector<std::uint16_t> closes_;
  std::map<std::string, std::string> rejects_;
  std::vector<std::string> injected_;
  bool announce_ = false;
  int pings_asked_ = 0;
  std::size_t pongs_ = 0;
  std::uint64_t cursor_ = 100;
  std::vector<std::vector<std::string>> data_;
  std::uint64_t pushed_total_ = 0;
  std::map<std::string, bool> checked_pushes_;
  std::chrono::nanoseconds push_time_{0};
  double push_cpu_ = 0;
  std::atomic<bool> stop_{false};
  // A connection that came while the last one stalled (the runner's thread alone uses it).
  std::unique_ptr<WsSocket> next_socket_;
  std::thread thread_;
};

// Lower-case hex SHA-256 of the bytes, for tests that build folders.
std::string sha256_of(std::string_view bytes);

// The frames of `frames` that contain every needle.
inline std::vector<std::string> frames_with(const std::vector<std::string>& frames,
                                            std::initializer_list<std::string> needles) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    bool all = true;
    for (const auto& n : needles) all = all && f.find(n) != std::string::npos;
    if (all) out.push_back(f);
  }
  return out;
}

}  // namespace testing_support
