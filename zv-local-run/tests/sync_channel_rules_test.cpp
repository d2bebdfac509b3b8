// The file channel's fixed rules: close codes and back-off, resume cursors, the attach wait,
// and the frames the helper writes and reads.

#include <gtest/gtest.h>

#include "chan/ticket_frame.h"
#include "json/parse.h"
#include "json/write.h"
#include "protocol_frames.h"
#include "sync_engine/attach_wait.h"
#include "sync_engine/frames.h"
#include "sync_engine/resume.h"

namespace sync_engine {
namespace {

using namespace std::chrono_literals;

// Three outcomes are told apart: a close that ends the channel with a kind, one that reconnects at
// once, and one that waits out the back-off. Code 4403 belongs to the last group, so its 500ms is
// the first back-off step and not a delay of its own.
TEST(SyncCloseRules, VerdictPerCode) {
  const std::vector<std::pair<std::uint16_t, CloseVerdict>> cases = {
      {1000, Fail{CloseKind::ChannelClosed}},      {1001, Reconnect{0ms}}, {1013, Reconnect{0ms}},
      {4401, Reconnect{0ms}},                      {4404, Fail{CloseKind::FolderGone}},
      {4409, Fail{CloseKind::ComputerNotRunning}}, {4410, Fail{CloseKind::ProjectGone}},
      {4403, Reconnect{500ms}},
  };
  for (const auto& [code, want] : cases) {
    // A fresh state per code keeps an earlier close from lengthening the wait expected for a later
    // one.
    ResumeState s;
    EXPECT_EQ(s.on_close(code), want) << code;
  }
  EXPECT_EQ(close_word(CloseKind::ComputerNotRunning), "computer_not_running");
}

// One state is carried through the whole sequence, so each expected delay depends on the closes
// before it: 500ms, 1000ms, 2000ms, with the immediate reconnect in between leaving the count
// alone.
TEST(SyncCloseRules, BackOffGrowsUntilAWelcome) {
  ResumeState s;
  EXPECT_EQ(s.on_close(1006), CloseVerdict(Reconnect{500ms}));
  EXPECT_EQ(s.on_close(1001), CloseVerdict(Reconnect{0ms}));  // does not count
  EXPECT_EQ(s.on_close(1006), CloseVerdict(Reconnect{1000ms}));
  EXPECT_EQ(s.on_close(1011), CloseVerdict(Reconnect{2000ms}));
  // The welcome sets the count back, so the next 1006 waits 500ms again. A welcome without a
  // cursor is enough for that.
  s.on_frame(R"({"type":"welcome"})");
  EXPECT_EQ(s.on_close(1006), CloseVerdict(Reconnect{500ms}));
  EXPECT_EQ(resume::backoff_delay(3), 2000ms);
  // 2000ms is the ceiling: the largest 32-bit count gives the same wait as 3, so the doubling must
  // be bounded before it can overflow.
  EXPECT_EQ(resume::backoff_delay(4'294'967'295u), 2000ms);
  // The count stays at its maximum. If it wrapped to 0, a long outage would start again with short
  // waits.
  s.attempt = 4'294'967'295u;
  s.on_close(1006);
  EXPECT_EQ(s.attempt, 4'294'967'295u);
}

// An ack only moves the cursor forward, and a malformed one leaves it as it was. A welcome
// replaces a held cursor but gives none to a state that holds none, and cursor_expired drops it.
TEST(SyncCloseRules, CursorOffers) {
  struct Case {
    std::optional<std::string> held;
    std::string frame;
    std::optional<std::string> want;
  };
  // Cursors compare as numbers: as text "9" would sort after "17" and the first ack would be lost.
  // Leading zeros go, so "0042" is kept as "42" and "000" as "0".
  const std::vector<Case> cases = {
      {"9", R"({"type":"ack","cursor":"17"})", "17"},
      {"19", R"({"type":"ack","cursor":"10"})", "19"},
      {std::nullopt, R"({"type":"ack","cursor":"0042"})", "42"},
      {std::nullopt, R"({"type":"ack","cursor":"000"})", "0"},
      {"5", R"({"type":"ack","cursor":"12a"})", "5"},
      {"5", R"({"type":"ack","cursor":""})", "5"},
      {"5", R"({"type":"ack","cursor":7})", "5"},
      {std::nullopt, R"({"type":"welcome","cursor":"8"})", std::nullopt},
      {"3", R"({"type":"welcome","cursor":"8"})", "8"},
      {"3", R"({"type":"error","code":"cursor_expired"})", std::nullopt},
      {"3", "not json", "3"},
  };
  for (const auto& c : cases) {
    ResumeState s = ResumeState::make(c.held);
    s.on_frame(c.frame);
    EXPECT_EQ(s.cursor, c.want) << c.frame;
  }
  EXPECT_EQ(ResumeState::make("").cursor, std::nullopt);
}

// The wait starts at 2s and doubles per attempt; attempt 3 would give 16s and is cut to the 15s
// cap.
TEST(SyncCloseRules, AttachWaitDoublesToItsCap) {
  const AttachWait w{2s, 15s, 90s};
  EXPECT_EQ(w.delay(0), 2s);
  EXPECT_EQ(w.delay(1), 4s);
  EXPECT_EQ(w.delay(2), 8s);
  EXPECT_EQ(w.delay(3), 15s);
  EXPECT_EQ(w.delay(40), 15s);
  // Doubling this start even once would overflow, so the cap has to be applied before multiplying.
  EXPECT_EQ((AttachWait{std::chrono::milliseconds::max(), 15s, 90s}.delay(16)), 15s);
}

// Waiting is reported as ordinary folder progress with all counts at zero. The call with a null
// sender must do nothing, which the second, empty pop confirms.
TEST(SyncCloseRules, WaitingNoticeWhileTheCloudCopyAttaches) {
  auto [tx, rx] = rt::channel<sync_live::SyncEvent>();
  attach_wait::emit_waiting(&tx, {"sf_1", "pr_1", sync_live::Direction::Pull});
  attach_wait::emit_waiting(nullptr, {"sf_1", "pr_1", sync_live::Direction::Pull});
  auto e = rx.try_pop();
  ASSERT_TRUE(e);
  EXPECT_EQ(json::to_string(e->serialize()),
            R"({"kind":"folder_progress","sync_folder_id":"sf_1","project_id":"pr_1","direction":"pull",)"
            R"("files_done":0,"files_total":0,"bytes_done":0,"bytes_total":0})");
  EXPECT_FALSE(rx.try_pop());
  rx.close();
  attach_wait::emit_waiting(&tx, {"sf_1", "pr_1", sync_live::Direction::Push});  // a closed queue is fine
}

TEST(SyncFrames, TicketHelloAndAddress) {
  EXPECT_EQ(chan::ticket_frame("a\"b\\c"), R"({"ticket":"a\"b\\c"})");
  EXPECT_EQ(chan::ticket_frame("é\n"), "{\"ticket\":\"é\n\"}");

  const auto plain = filter_rules::FilterHello::make("2", std::nullopt, filter_rules::kSupported);
  // With no excludes, no initial upload, no preferred version and no cursor, those keys are left
  // out altogether, not written as null or false.
  const std::string hello = hello_frame("dev_1", "sf_1", plain, {}, false, std::nullopt);
  auto v = json::parse(hello);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "protocol", "device_id", "sync_folder_id", "filter_rules_version",
                                            "filter_rules_min", "filter_rules_max"}));
  EXPECT_EQ(hello, R"({"type":"hello","protocol":"zv-sync/1","device_id":"dev_1","sync_folder_id":"sf_1",)"
                   R"("filter_rules_version":"2","filter_rules_min":2,"filter_rules_max":3})");
  // The preferred version 3 replaces the number before the plus sign and the suffix stays, so
  // "2+ab" is announced as "3+ab".
  const auto preferred = filter_rules::FilterHello::make("2+ab", 3u, filter_rules::kSupported);
  const std::vector<std::string> excludes = {"*.log"};
  EXPECT_EQ(hello_frame("d", "s", preferred, excludes, true, "42"),
            R"({"type":"hello","protocol":"zv-sync/1","device_id":"d","sync_folder_id":"s",)"
            R"("filter_rules_version":"3+ab","filter_rules_min":2,"filter_rules_max":3,"filter_rules_preferred":3,)"
            R"("user_excludes":["*.log"],"initial_upload":true,"cursor":"42"})");
}

// A data frame is a four-byte big-endian header length, a JSON header, then the raw content with
// no separator.
TEST(SyncFrames, DataFramesBothWays) {
  const std::string f = encode_chunk("c1", 0, "abc");
  // 0x16 is 22, the byte length of the header {"id":"c1","offset":0}. The explicit size 4 is
  // needed because the literal starts with zero bytes.
  EXPECT_EQ(f.substr(0, 4), std::string("\x00\x00\x00\x16", 4));
  EXPECT_EQ(f.substr(4), R"({"id":"c1","offset":0}abc)");
  auto back = decode_chunk(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "c1");
  EXPECT_EQ(back->offset, 0u);
  EXPECT_EQ(back->content, "abc");
  auto empty = decode_chunk(encode_chunk("x\"y", 7, ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "x\"y");
  EXPECT_EQ(empty->offset, 7u);
  EXPECT_TRUE(empty->content.empty());

  std::string long_header = testing_support::data_frame_with_header(std::string(65'537, ' '));
  // The 22-byte header is padded with spaces to exactly 65,536 bytes, the longest accepted; one
  // byte more is refused for its length before any parsing.
  std::string exact = testing_support::data_frame_with_header(R"({"id":"c1","offset":1})" + std::string(65'536 - 22, ' '));
  EXPECT_TRUE(decode_chunk(exact));
  // Each message names the first check that fails. The third frame declares 9 header bytes but
  // carries 2. An id that is not a string counts as absent, as does an offset that is negative or
  // fractional.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {std::string("\x00\x00\x00", 3), "short data frame"},
      {long_header, "bad data frame header length"},
      {std::string("\x00\x00\x00\x09{}", 6), "bad data frame header length"},
      {testing_support::data_frame_with_header("{nope"), "bad data frame header"},
      {testing_support::data_frame_with_header(R"({"id":7,"offset":0})"), "data frame without id"},
      {testing_support::data_frame_with_header(R"({"id":"c1","offset":-1})"), "data frame without offset"},
      {testing_support::data_frame_with_header(R"({"id":"c1","offset":1.5})"), "data frame without offset"},
  };
  for (const auto& [frame, message] : bad) EXPECT_EQ(decode_chunk(frame).error(), message) << message;
}

}  // namespace
}  // namespace sync_engine
