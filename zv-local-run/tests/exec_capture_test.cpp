// Output decoding, the capped capture, clipping and chunked streaming.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "local_exec/exec/capture.h"

namespace {

using local_exec::Capture;
using local_exec::OutputItem;
using local_exec::Utf8Acc;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(OutputDecoding, AcrossReadsAndInvalidBytes) {
  struct Case {
    std::vector<std::string> reads;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {{"a\xE4\xB8", "\xAD" "b"}, "a\xE4\xB8\xAD" "b"},  // 中 split across reads
      {{"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
      {{"\xFF" "A"}, kFffd + "A"},
      {{"x\xE4\xB8"}, "x" + kFffd},  // ends inside a three-byte character
      {{"\xED\xA0\x80"}, kFffd + kFffd + kFffd},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    Utf8Acc acc;
    std::string out;
    for (const auto& r : c.reads) out += acc.push(r);
    out += acc.finish();
    EXPECT_EQ(out, c.decoded) << c.decoded;
  }
}

TEST(OutputCapture, KeepsTheLimitAndCountsEveryCharacter) {
  for (std::uint64_t n : {30'000u, 30'001u}) {
    Capture cap(30'000);
    cap.push(std::string(n - 1, 'x'));
    cap.push("\xE4\xB8\xAD");  // one character of three bytes
    auto r = exec::take_result(cap);
    EXPECT_TRUE(cap.taken());
    if (n == 30'000) {
      EXPECT_FALSE(r.truncated);
      EXPECT_EQ(exec::char_count(r.text), 30'000u);
    } else {
      EXPECT_TRUE(r.truncated);
      EXPECT_EQ(r.text, std::string(30'000, 'x') + "\n…（已截断，共 30001 字符）");
    }
  }
}

TEST(OutputCapture, ClipCountsCharactersNotBytes) {
  EXPECT_EQ(exec::clip("ab\xF0\x9F\x98\x80", 3).text, "ab\xF0\x9F\x98\x80");
  EXPECT_FALSE(exec::clip("ab\xF0\x9F\x98\x80", 3).truncated);
  auto cut = exec::clip("\xF0\x9F\x98\x80" "bcd", 2);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, "\xF0\x9F\x98\x80" "b\n…（已截断，共 4 字符）");
}

std::vector<OutputItem> drain(rt::Receiver<OutputItem>& rx) {
  std::vector<OutputItem> out;
  while (auto item = rx.try_pop()) out.push_back(std::move(*item));
  return out;
}

TEST(OutputStreaming, ChunksNeverSplitACharacterAndStopAtTheCap) {
  auto [tx, rx] = rt::channel<OutputItem>();
  std::atomic<std::uint64_t> streamed{0};
  exec::send_chunks(tx, "stdout", std::string(150'000, 'a'), 65'536, streamed, 4'194'304);
  std::vector<std::size_t> sizes;
  for (auto& i : drain(rx)) sizes.push_back(i.text.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 18'928}));

  // A three-byte character across the 4-byte cut moves the cut back to its start.
  exec::send_chunks(tx, "stderr", "ab\xE4\xB8\xAD" "cd", 4, streamed, 4'194'304);
  std::vector<std::string> texts;
  for (auto& i : drain(rx)) texts.push_back(i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"ab", "\xE4\xB8\xAD" "c", "d"}));

  // Past the request's budget nothing more is streamed; the overshoot is under one chunk.
  std::atomic<std::uint64_t> budget{0};
  exec::send_chunks(tx, "stdout", std::string(10, 'x'), 4, budget, 6);
  exec::send_chunks(tx, "stderr", "more", 4, budget, 6);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(budget.load(), 8u);
}

}  // namespace
