// Sends the bytes of one pushed file as data frames read from a descriptor: each chunk is read
// on the blocking pool, the next one while the current one is written, every send timed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "chan/link.h"

namespace sync_engine {

// The two frame buffers a push's chunks are read into in turn, kept from push to push so that
// their pages are faulted in once. Shared with the read under way, which may outlive its caller.
using ChunkFrames = std::shared_ptr<std::array<std::string, 2>>;
ChunkFrames make_chunk_frames();

// The bytes read into a frame behind its prefix (read_chunk).
using ChunkRead = std::expected<std::size_t, std::error_code>;

// A descriptor to read a push from, and what keeps it open while a read on the pool uses it.
struct ChunkSource {
  int fd = -1;
  std::shared_ptr<const void> keep;
};

struct PushChunks {
  std::string id;
  std::uint64_t from = 0;  // the first byte wanted
  std::uint64_t size = 0;  // the size the change offered: the stream ends there
  std::uint64_t chunk = 0;
  // The chunk at `from`, read into the first frame already (a caller that opened the file on
  // the pool read it in the same job).
  std::optional<ChunkRead> first;
};

// How a stream ended. `Unsent` carries how the send ended; `ReadFailed` the read's error;
// `Short` means the file held fewer bytes than offered (it shrank since): the runner waits for
// every byte it was offered, so the caller ends the session rather than leave it waiting.
struct StreamEnd {
  enum class Kind : std::uint8_t { Sent, Unsent, ReadFailed, Short, Cancelled };
  Kind kind = Kind::Sent;
  chan::SendEnd send = chan::SendEnd::Sent;
  std::error_code io;
};

// Sends bytes [from, size) of `source` in frames of at most `chunk` bytes, in order. Each send
// waits under `timers()`, asked afresh since the caller's deadline moves with its progress; a
// cancelled stop token among them ends the stream before the next frame. `sent`, when set, hears
// the bytes of each frame once the link took it. A failed or short read ends the stream before its frame
// goes, and no read is left running on the frames when it returns.
boost::asio::awaitable<StreamEnd> stream_chunks(chan::Link& link, ChunkSource source, ChunkFrames frames,
                                                PushChunks push, std::function<chan::SendTimers()> timers,
                                                std::function<void(std::uint64_t)> sent);

}  // namespace sync_engine
