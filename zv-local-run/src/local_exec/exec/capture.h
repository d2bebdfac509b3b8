// Command output: incremental UTF-8 decoding, the character-capped capture kept for a result,
// streaming in bounded chunks with a per-request byte budget, and clipping with the note.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/queue.h"

namespace proc {
class ReadPipe;
}

namespace local_exec {

// One piece of an operation's output on its way to the request's "output" frames; the stream
// is "stdout", "stderr", "archive" or "image".
struct OutputItem {
  std::string stream;
  std::string text;
};
using OutputSink = rt::Sender<OutputItem>;
// The weight of an item in a bounded sink: its text's bytes.
inline std::size_t output_weight(const OutputItem& item) { return item.text.size() + 1; }

// Decodes bytes that arrive in arbitrary pieces; invalid sequences become U+FFFD and an
// incomplete tail (at most 3 bytes) waits for the next push.
class Utf8Acc {
 public:
  std::string push(std::string_view bytes);
  // What is left, each invalid or incomplete sequence as U+FFFD.
  std::string finish();

 private:
  std::string pending_;
};

struct Clipped {
  std::string text;
  bool truncated = false;
};

// The text of one stream kept for a result: at most `limit` characters, all of them counted.
// A capture shared between a reader and the one who takes the result is used under mutex();
// push, finish and taken do not lock, take does.
class Capture {
 public:
  explicit Capture(std::uint64_t limit) : limit_(limit) {}

  void push(std::string_view text);
  // The result without marking the capture taken.
  Clipped finish() const;
  // The result, marking the capture taken in the same critical section.
  Clipped take();

  std::uint64_t total() const { return total_; }
  bool taken() const { return taken_; }
  std::mutex& mutex() const { return m_; }

 private:
  mutable std::mutex m_;
  std::string text_;
  std::uint64_t kept_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t limit_;
  bool taken_ = false;
};

}  // namespace local_exec

namespace exec {

// "\n…（已截断，共 {total} 字符）"
std::string truncation_note(std::uint64_t total);

// Number of Unicode scalar values of valid UTF-8 text.
std::uint64_t char_count(std::string_view text);

// The first `max_chars` characters and the note when the text is longer.
local_exec::Clipped clip(std::string_view text, std::uint64_t max_chars);

// Marks the capture taken and returns its result; the reader only drains from then on.
local_exec::Clipped take_result(local_exec::Capture& capture);

// The text as chunks of at most `chunk_bytes` (never splitting a character) while the request's
// streamed counter is below `stream_cap`, counted as streamed.
std::vector<local_exec::OutputItem> chunks_of(std::string_view stream, std::string_view text, std::uint64_t chunk_bytes,
                                              std::atomic<std::uint64_t>& streamed, std::uint64_t stream_cap);
// Sends those chunks without waiting. A closed sink drops the chunk.
void send_chunks(const local_exec::OutputSink& sink, std::string_view stream, std::string_view text,
                 std::uint64_t chunk_bytes, std::atomic<std::uint64_t>& streamed, std::uint64_t stream_cap);

struct ReaderLimits {
  std::uint64_t chunk_bytes = 65'536;
  std::uint64_t stream_cap_bytes = 4'194'304;
  std::uint64_t drain_bytes = 268'435'456;
  std::chrono::seconds drain_time{7'200};
};

// Reads one stream of a foreground command until its end: captures and streams the text, and
// after the result was taken reads on and discards (bounded), so writers never block on a full
// pipe.
boost::asio::awaitable<void> capture_reader(std::unique_ptr<proc::ReadPipe> pipe, std::string stream,
                                            std::optional<local_exec::OutputSink> sink,
                                            std::shared_ptr<local_exec::Capture> capture,
                                            std::shared_ptr<std::atomic<std::uint64_t>> streamed,
                                            ReaderLimits limits);

}  // namespace exec
