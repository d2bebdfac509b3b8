// One connection of a tier-A sync: the opening frames, the loop that hands every message to
// its handler, sends pushes in a window of 8 and watches the time-outs, and the handlers that
// receive, land and send files.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chan/link.h"
#include "digest/sha256.h"
#include "filter.h"
#include "conflict/conflict_copy.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/engine.h"
#include "sync_engine/hash_file.h"
#include "sync_engine/landing.h"
#include "sync_engine/plan.h"
#include "sync_engine/push_stream.h"
#include "sync_engine/resume.h"
#include "sync_engine/target_dir.h"

namespace rt {
template <class T>
class OnceCell;
}  // namespace rt

namespace sync_engine {

class Session {
 public:
  Session(SyncEngine& engine, const ChannelTicket& ticket, SyncBase& base, SyncSummary& summary,
          ResumeState& resume);

  SessionBook book;

  // Runs the connection to its outcome, then ends the link (closing it with 1000 unless it
  // ended closed) and drops every incomplete incoming file.
  boost::asio::awaitable<SessionOutcome> serve(chan::Link& link);

 private:
  struct Tick {};
  struct Stop {};
  struct Synced {};  // a share of a batch's sync is done

  boost::asio::awaitable<SessionOutcome> loop(chan::Link& link);
  boost::asio::awaitable<Step> on_text(const std::string& text);
  boost::asio::awaitable<Step> on_welcome(const json::Object& f);
  boost::asio::awaitable<Step> send_manifest();
  boost::asio::awaitable<Step> on_manifest(const json::Object& f);
  // Plans once both manifests are known.
  boost::asio::awaitable<Step> plan();
  boost::asio::awaitable<Step> on_need(const json::Object& f);
  // Reads ahead the small files whose changes went out, while the loop would wait.
  void prefetch();
  boost::asio::awaitable<void> on_ack(const json::Object& f);
  boost::asio::awaitable<Step> on_error(const json::Object& f);
  boost::asio::awaitable<Step> on_change(const json::Value& frame);
  boost::asio::awaitable<Step> take_change(const json::Value& frame);
  boost::asio::awaitable<Step> take_waiting();
  // A local version a landing displaced, kept as a copy (nothing when it could not be read).
  void keep_local_copy(const In& in, const std::optional<KeptCopy>& kept);
  boost::asio::awaitable<Step> on_data(std::string_view frame);
  boost::asio::awaitable<Step> land(const std::string& id, std::unique_ptr<In> in);
  boost::asio::awaitable<Step> land_ready();
  boost::asio::awaitable<Step> answer(const std::string& id, const std::string& path,
                                      std::optional<std::string> code, std::optional<std::string> current);
  boost::asio::awaitable<Step> reject_data(const std::string& id);
  boost::asio::awaitable<Step> send_value(json::Value v);
  // Frames wait in `corked_` and leave together (flush_frames): the loop flushes them when no
  // further message waits, so the answers to a run of messages cost one write and one wake of
  // the peer instead of one each.
  boost::asio::awaitable<Step> queue_frame(bool text, std::string data);
  boost::asio::awaitable<Step> flush_frames();
  boost::asio::awaitable<Step> pump();
  boost::asio::awaitable<Step> on_tick();
  // Every send waits under these: the idle time-out for the peer to take it, the phase's end,
  // and the engine's cancel token.
  chan::SendTimers send_timers() const;
  // The step after a send: go on, the link is gone (closed 1006), or the run was cancelled.
  Step unsent(chan::SendEnd end);
  boost::asio::awaitable<void> report(ConflictInfo info);
  // Conflict copies recorded by an earlier run and not yet reported: pushed with their conflict,
  // or reported now when the cloud has them already.
  void take_held();
  boost::asio::awaitable<void> report_due();
  void emit_progress(bool force);
  void touch();
  std::int64_t now() const;
  bool copy_taken(const std::string& candidate) const;

  SyncEngine& engine_;
  const ChannelTicket& ticket_;
  SyncBase& base_;
  SyncSummary& summary_;
  ResumeState& resume_;
  filter_rules::FilterHello hello_;
  std::uint32_t rules_;
  zv_filter::Filter filter_;
  std::uint64_t chunk_ = kDefaultChunk;
  // The push's two frame buffers, kept from chunk to chunk: one is written while the next
  // chunk is read into the other. Shared with the read under way, which may outlive a session
  // torn down without finishing.
  ChunkFrames chunk_frames_ = make_chunk_frames();
  // The folder, opened at the first file the cloud asks for: each push is opened beneath it,
  // on the blocking pool, by reads that may outlive the session.
  std::shared_ptr<UniqueFd> source_root_;
  // Data frames of small pushes read ahead on the blocking pool, by change id: a need for one
  // goes out once its read is done (an empty frame: it could not be read ahead). An entry
  // without a read was asked for already. Entries go with the push's answer.
  std::unordered_map<std::string, std::shared_ptr<rt::OnceCell<std::string>>> prefetched_;
  std::unordered_map<std::string, std::unique_ptr<In>> pulls_;
  // Files received whole, in their order: they are synced to storage together, then landed.
  using Batch = std::vector<std::pair<std::string, std::unique_ptr<In>>>;
  Batch ready_;
  // The batch whose sync is under way, and the shares of that sync on the blocking pool (the
  // first also takes the folders of the batch landed before it).
  std::shared_ptr<Batch> flushing_;
  std::vector<std::shared_ptr<rt::OnceCell<std::error_code>>> flush_;
  // Tells the loop that a share of the sync is done (from the blocking pool; set while the loop
  // runs).
  std::function<void()> synced_;
  // A landed batch's answers wait until the folders that took its files are synced.
  struct HeldAnswer {
    std::string id;
    std::string path;
    std::optional<std::string> code;
    std::optional<std::string> current;
  };
  std::optional<std::vector<HeldAnswer>> held_answers_;
  std::vector<HeldAnswer> unanswered_;
  // Changes that came while the window of files in flight was full, in their order: each file
  // in flight holds two descriptors, so any number of announced files lands with a few.
  std::deque<json::Value> waiting_;
  std::int64_t last_message_;
  // When the link's reader last read a message, and whether a tick waits in the loop's queue;
  // shared with the loop's helper tasks, which may outlive the session by a step.
  std::shared_ptr<std::atomic<std::int64_t>> arrived_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> tick_queued_ = std::make_shared<std::atomic<bool>>(false);
  std::int64_t progress_at_;
  std::int64_t last_ping_;
  std::optional<std::int64_t> last_callback_;
  chan::Link* link_ = nullptr;
  struct OutFrame {
    bool text = true;
    std::string data;
  };
  std::vector<OutFrame> corked_;
  std::size_t corked_bytes_ = 0;
  std::size_t events_corked_ = 0;  // events handled since the first corked frame
  bool send_failed_ = false;       // a flush failed: the link is gone
  chan::ControlFrames control_;
  std::vector<ConflictInfo> due_;
};

// The session's filter: the rules number with the ticket's user excludes as ignore lines
// (bad excludes are dropped, never fatal).
zv_filter::Filter make_filter(const ChannelTicket& ticket, std::uint32_t rules);

}  // namespace sync_engine
