// Streams a pushed file's data frames from a descriptor, reading on the blocking pool one
// chunk ahead of the link.

#include "sync_engine/push_stream.h"

#include <algorithm>

#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "sync_engine/frames.h"

namespace sync_engine {

namespace asio = boost::asio;

ChunkFrames make_chunk_frames() { return std::make_shared<std::array<std::string, 2>>(); }

namespace {

// Reads the chunk at `at` into `frames[i]` on the blocking pool. The job holds the frames and
// the descriptor's owner, so a stream torn down meanwhile leaves it nothing freed to write into.
std::shared_ptr<rt::OnceCell<ChunkRead>> read_ahead(const ChunkSource& source, const ChunkFrames& frames,
                                                    std::size_t i, const std::string& id, std::uint64_t at,
                                                    std::size_t want) {
  return rt::start_blocking([source, frames, i, id, at, want] {
    return read_chunk(source.fd, (*frames)[i], id, at, want);
  });
}

}  // namespace

asio::awaitable<StreamEnd> stream_chunks(chan::Link& link, ChunkSource source, ChunkFrames frames, PushChunks push,
                                         std::function<chan::SendTimers()> timers,
                                         std::function<void(std::uint64_t)> sent) {
  const std::uint64_t size = push.size;
  const std::uint64_t chunk = push.chunk;
  auto want = [size, chunk](std::uint64_t at) { return static_cast<std::size_t>(std::min(size - at, chunk)); };
  std::uint64_t pos = push.from;
  if (pos >= size) co_return StreamEnd{};
  ChunkRead got = std::size_t{0};
  if (push.first) {
    got = *push.first;
  } else {
    const auto first = read_ahead(source, frames, 0, push.id, pos, want(pos));
    auto reading = first->wait();
    got = *co_await std::move(reading);
  }
  // While one chunk is written, the next is read into the other frame: the copy out of the
  // file and the masking and writing take two threads instead of following each other on one.
  std::size_t cur = 0;
  for (;;) {
    if (!got) co_return StreamEnd{StreamEnd::Kind::ReadFailed, chan::SendEnd::Sent, got.error()};
    if (*got < want(pos)) co_return StreamEnd{StreamEnd::Kind::Short};
    chan::SendTimers t = timers();
    if (t.stop && t.stop->is_cancelled()) co_return StreamEnd{StreamEnd::Kind::Cancelled};
    const std::uint64_t next = pos + *got;
    const bool more = next < size;
    std::shared_ptr<rt::OnceCell<ChunkRead>> ahead;
    if (more) ahead = read_ahead(source, frames, 1 - cur, push.id, next, want(next));
    auto sending = chan::send_binary_reusing(link, (*frames)[cur], std::move(t));
    const chan::SendEnd end = co_await std::move(sending);
    if (more) {
      auto waiting = ahead->wait();
      got = *co_await std::move(waiting);
    }
    if (end != chan::SendEnd::Sent) co_return StreamEnd{StreamEnd::Kind::Unsent, end};
    if (sent) sent(next - pos);
    pos = next;
    cur = 1 - cur;
    if (!more) co_return StreamEnd{};
  }
}

}  // namespace sync_engine
