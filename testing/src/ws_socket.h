// The server's end of an accepted WebSocket, read and written on its owner's thread alone: a
// peer that answers every message (the fake runner) then costs one wake-up per message instead
// of a hand-over to and from the server's io thread, each of which waits for a thread to wake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "fake_server.h"
#include "ws_server_frames.h"

namespace testing_support {

class WsSocket {
 public:
  using Message = FakeWsPeer::Message;

  struct Options {
    // Bytes per second the client's frames are read at (0: at once), as FakeServer::pace_ws_reads.
    std::uint64_t read_rate = 0;
    // Runs once the connection has ended on this side.
    std::function<void()> on_closed;
  };

  // `early`: bytes of the client's that were read with its handshake.
  WsSocket(int fd, std::string early, RecordedRequest handshake, Options options);
  ~WsSocket();
  WsSocket(const WsSocket&) = delete;
  WsSocket& operator=(const WsSocket&) = delete;

  const RecordedRequest& handshake() const { return handshake_; }
  // The next message from the client; a Closed message once the client closed or the connection
  // ended (it stays). Nothing when the time passes first. What was queued to send goes out while
  // this waits.
  std::optional<Message> next(std::chrono::milliseconds limit);
  // A taken message's buffer, for a later message to land in.
  void recycle(std::string buffer);
  // Queued, and written when next() waits or once much is queued; nothing goes after our Close.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void ping();
  // Writes what is queued as far as the connection takes it now; the rest goes when next() waits.
  void flush();
  // Neither reads nor writes, leaving the connection open (a peer that stopped taking data, or
  // a link gone half-open), until the client drops it or `limit` passes; true when it dropped
  // it. The receive buffer shrinks first, so that what the client sends meanwhile fills it soon.
  bool stall(std::chrono::milliseconds limit);
  std::size_t pongs() const { return pongs_; }
  void close(std::uint16_t code, std::string reason = {});

 private:
  void queue(encoding::WsOpcode opcode, std::string payload);
  // One round of waiting until `until`: writes what it can, reads what came and turns it into
  // messages. False once the connection is gone or the time has passed.
  bool pump(std::chrono::steady_clock::time_point until);
  bool write_some();
  bool read_some();
  // Frames out of the bytes read; false when the client broke the protocol.
  bool parse();
  void on_frame();
  void end();

  int fd_;
  RecordedRequest handshake_;
  Options options_;
  // Outgoing frames, each header and payload apart; `sent_` bytes of the front one are written.
  std::deque<std::string> out_;
  std::size_t sent_ = 0;
  std::size_t out_bytes_ = 0;
  bool close_sent_ = false;  // our Close is queued: nothing follows it
  bool close_seen_ = false;  // the client's Close arrived
  bool ended_ = false;
  // Read bytes not yet taken, from `at_`.
  std::string in_;
  std::size_t at_ = 0;
  // The frame being read: its header, once whole, and how much of its payload has come.
  std::optional<FrameHeader> frame_;
  std::uint64_t frame_got_ = 0;
  std::size_t phase_ = 0;
  std::string control_;
  Message assembling_;
  std::deque<Message> inbox_;
  std::optional<Message> closed_;
  std::deque<std::string> spare_;
  std::size_t pongs_ = 0;
  std::chrono::steady_clock::time_point paced_from_;
  std::uint64_t paced_bytes_ = 0;
};

}  // namespace testing_support
