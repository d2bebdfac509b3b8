// Output capture: decoding across reads, the capped capture, chunked streaming and the reader
// task of a foreground command's stream.

#include "local_exec/exec/capture.h"

#include <vector>

#include "proc/child.h"
#include "rt/select.h"
#include "unicode/text.h"

namespace local_exec {

namespace {

// Start of an incomplete (so far well-formed) sequence at the end of `s`, or s.size().
std::size_t incomplete_tail(std::string_view s) {
  std::size_t end = s.size();
  // Three bytes back is enough: the longest UTF-8 sequence has four bytes, so an unfinished one
  // has at most three.
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    std::size_t k = end - back;
    unsigned char c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // The length the lead byte promises; 0 for ASCII and for bytes that can start no valid
    // sequence.
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // With `back` bytes present out of `n`, back >= n means the character is complete: C3 A9 has n
    // = 2 and back = 2, so nothing is held back.
    if (n == 0 || back >= n) return end;
    // Some leads narrow the range of the second byte, which excludes overlong forms, surrogates
    // and values above U+10FFFF. A tail that breaks the range can never be completed, so it is
    // decoded now instead of being held.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (std::size_t i = k + 1; i < end; ++i) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      unsigned char l = i == k + 1 ? lo : 0x80, h = i == k + 1 ? hi : 0xBF;
      if (b < l || b > h) return end;
    }
    return k;
  }
  return end;
}

}  // namespace

// Holds back a character split between reads. E2 82 gives an empty string and stays pending; a
// following AC joins it and "€" comes out. At most three bytes are ever pending.
std::string Utf8Acc::push(std::string_view bytes) {
  std::string_view whole = bytes;
  // Declared out here because `whole` may view it until the end of the method.
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(bytes);
    whole = joined;
  }
  std::size_t cut = incomplete_tail(whole);
  std::string out = unicode::utf8_lossy(whole.substr(0, cut));
  pending_ = std::string(whole.substr(cut));
  return out;
}

// For the end of the stream: what is still pending can no longer be completed, so it goes through
// the lossy decoding as it is.
std::string Utf8Acc::finish() {
  std::string out = unicode::utf8_lossy(pending_);
  pending_.clear();
  return out;
}

// kept_ counts the characters stored and never passes limit_, while total_ counts all that
// arrived. With a limit of 10 and 8 kept, a push of 5 stores 2 and raises total_ by 5. Once the
// limit is reached, text is only counted.
void Capture::push(std::string_view text) {
  if (kept_ >= limit_) {
    total_ += exec::char_count(text);
    return;
  }
  std::string_view keep = unicode::utf8_prefix(text, limit_ - kept_);
  std::uint64_t kept_now = exec::char_count(keep);
  text_.append(keep);
  kept_ += kept_now;
  total_ += kept_now + exec::char_count(text.substr(keep.size()));
}

// Text of exactly limit_ characters is complete and gets no note.
Clipped Capture::finish() const {
  if (total_ > limit_) return {text_ + exec::truncation_note(total_), true};
  return {text_, false};
}

// Setting taken_ and building the result under one lock means that a reader, which tests the flag
// under the capture's mutex, adds nothing after the result was taken.
Clipped Capture::take() {
  std::lock_guard lock(m_);
  taken_ = true;
  return finish();
}

}  // namespace local_exec

namespace exec {

std::string truncation_note(std::uint64_t total) {
  return "\n…（已截断，共 " + std::to_string(total) + " 字符）";
}

// Counts code points by skipping continuation bytes, so "é" is one; the text is expected to be
// valid UTF-8.
std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The note names the length of the whole text, not of what is shown: 12 characters with a maximum
// of 10 give the first 10 and a note saying 12.
local_exec::Clipped clip(std::string_view text, std::uint64_t max_chars) {
  std::uint64_t n = char_count(text);
  if (n <= max_chars) return {std::string(text), false};
  return {std::string(unicode::utf8_prefix(text, max_chars)) + truncation_note(n), true};
}

local_exec::Clipped take_result(local_exec::Capture& capture) { return capture.take(); }

std::vector<local_exec::OutputItem> chunks_of(std::string_view stream, std::string_view text, std::uint64_t chunk_bytes,
                                              std::atomic<std::uint64_t>& streamed, std::uint64_t stream_cap) {
  std::vector<local_exec::OutputItem> out;
  // At least 4 bytes, so any single character fits. With less, backing up to a character start
  // could reach 0 and the loop would make no progress.
  std::size_t size = chunk_bytes < 5 ? 4 : static_cast<std::size_t>(chunk_bytes);
  // The cap is tested before a chunk, not within it, so the last one may pass it: with a cap of 10
  // and chunks of 8, 16 bytes can go out.
  while (!text.empty() && streamed.load() < stream_cap) {
    // A cut inside a character moves back to its start: "aaa€" with size 4 is sent as "aaa", then
    // "€".
    std::size_t cut = std::min(size, text.size());
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    streamed.fetch_add(cut);
    out.push_back(local_exec::OutputItem{std::string(stream), std::string(text.substr(0, cut))});
    text.remove_prefix(cut);
  }
  return out;
}

void send_chunks(const local_exec::OutputSink& sink, std::string_view stream, std::string_view text,
                 std::uint64_t chunk_bytes, std::atomic<std::uint64_t>& streamed, std::uint64_t stream_cap) {
  for (auto& item : chunks_of(stream, text, chunk_bytes, streamed, stream_cap)) sink.send(std::move(item));
}

// Reads until the pipe ends, keeping and streaming each piece. If the result is taken first, it
// switches to discarding output for a bounded time and amount.
boost::asio::awaitable<void> capture_reader(std::unique_ptr<proc::ReadPipe> pipe, std::string stream,
                                            std::optional<local_exec::OutputSink> sink,
                                            std::shared_ptr<local_exec::Capture> capture,
                                            std::shared_ptr<std::atomic<std::uint64_t>> streamed,
                                            ReaderLimits limits) {
  std::vector<char> buf(16'384);
  local_exec::Utf8Acc acc;
  // Keeps one piece of text unless the result was taken (false once it was), and gives the
  // chunks of it to stream.
  auto deliver = [&](const std::string& text, std::vector<local_exec::OutputItem>& chunks) {
    std::lock_guard lock(capture->mutex());
    if (capture->taken()) return false;
    capture->push(text);
    // Chunks are made from the full piece, so streaming can go on after the capture's own limit
    // was reached.
    if (sink) chunks = chunks_of(stream, text, limits.chunk_bytes, *streamed, limits.stream_cap_bytes);
    return true;
  };
  // Outside the capture's lock: while the request's channel is behind, the command's output
  // waits in its pipe, and the command with it.
  auto stream_out = [&](std::vector<local_exec::OutputItem> chunks) -> boost::asio::awaitable<void> {
    for (auto& chunk : chunks) {
      auto pushing = sink->push(std::move(chunk));
      // A failed push drops only the rest of this piece's chunks; the reader goes on capturing.
      if (!co_await std::move(pushing)) co_return;
    }
  };
  bool draining = false;
  for (;;) {
    auto read = pipe->read_some(buf.data(), buf.size());
    auto n = co_await std::move(read);
    if (!n || *n == 0) break;
    std::string text = acc.push(std::string_view(buf.data(), *n));
    std::vector<local_exec::OutputItem> chunks;
    if (!deliver(text, chunks)) {
      draining = true;
      break;
    }
    auto streaming = stream_out(std::move(chunks));
    co_await std::move(streaming);
  }
  if (!draining) {
    std::vector<local_exec::OutputItem> chunks;
    // The answer can be ignored: if the result was taken meanwhile, `chunks` stays empty and
    // nothing is streamed.
    deliver(acc.finish(), chunks);
    auto streaming = stream_out(std::move(chunks));
    co_await std::move(streaming);
    co_return;
  }
  sink.reset();  // nothing more is streamed
  // Drain: keep the pipe from filling up under whatever the command left running, within bounds.
  auto deadline = std::chrono::steady_clock::now() + limits.drain_time;
  std::uint64_t drained = 0;
  for (auto now = std::chrono::steady_clock::now(); drained < limits.drain_bytes && now < deadline;
       now = std::chrono::steady_clock::now()) {
    // The cast rounds down, so 0.4 ms left would become a zero timeout; the extra millisecond
    // prevents that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto read = rt::with_timeout(left, pipe->read_some(buf.data(), buf.size()));
    auto n = co_await std::move(read);
    // Ends on a timeout, a failed read or the end of the pipe; the outer value must be tested
    // before the inner one is touched.
    if (!n || !*n || **n == 0) break;
    drained += **n;
  }
}

}  // namespace exec
