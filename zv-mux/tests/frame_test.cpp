// Frame bytes, the CLOSE payload and message reassembly, checked against literal wire bytes.

#include <gtest/gtest.h>

#include <string>

#include "zv_mux/frame.h"

namespace {

using zv_mux::Frame;
using zv_mux::FrameType;
using zv_mux::MuxClose;
using zv_mux::Reassembler;

// Takes ints so values above 127, such as 0xAB, can be listed without a narrowing error; push_back
// also keeps zero bytes, which a string literal would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(MuxFrame, EncodesHeadersByteForByte) {
  // 258 is 0x0102, so the big-endian id reads 0, 0, 1, 2.
  EXPECT_EQ((Frame{258, 3, 0, {}}.encode()), bytes({0, 0, 1, 2, 3, 0, 0, 0}));
  EXPECT_EQ((Frame{0, 6, 0, {}}.encode()), bytes({0, 0, 0, 0, 6, 0, 0, 0}));
  // The payload after the eight header bytes is the credit, again big-endian: 131072 is
  // 0x00020000, hence 0, 2, 0, 0.
  EXPECT_EQ(Frame::window(1, 131072).encode(), bytes({0, 0, 0, 1, 5, 0, 0, 0, 0, 2, 0, 0}));
  EXPECT_EQ(Frame::encode(0x01020304, FrameType::Data, 0x03, "ab"), bytes({1, 2, 3, 4, 3, 3, 0, 0, 'a', 'b'}));

  std::string close3 = Frame::close(3, 1000, "").encode();
  EXPECT_EQ(close3, bytes({0, 0, 0, 3, 4, 0, 0, 0}) + R"({"code":1000})");
  // Eight header bytes plus the 13 characters of {"code":1000}; an empty reason leaves its key out
  // altogether.
  EXPECT_EQ(close3.size(), 8u + 13u);
  EXPECT_EQ(Frame::close(5, 1000, "").payload, R"({"code":1000})");
  EXPECT_EQ(Frame::close(7, 1009, "message too big").payload, R"({"code":1009,"reason":"message too big"})");
  EXPECT_EQ(Frame::close(7, 4404, "a\"b").payload, R"({"code":4404,"reason":"a\"b"})");
}

TEST(MuxFrame, DecodesAnyMessageOfEightBytesOrMore) {
  EXPECT_FALSE(Frame::decode(std::string_view(bytes({0, 0, 0, 1, 3, 0, 0}))));
  // The reserved bytes 0xAB and 0xCD are not zero: decode must neither refuse them nor let them
  // slip into the payload.
  auto f = Frame::decode(std::string_view(bytes({0, 0, 1, 2, 3, 1, 0xAB, 0xCD, 'x', 'y'})));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream_id, 258u);
  EXPECT_EQ(f->type, 3);
  EXPECT_EQ(f->flags, 1);
  EXPECT_EQ(f->payload, "xy");
  // Exactly eight bytes is the shortest valid message. An id of all ones also shows up sign
  // extension or a signed id.
  auto moved = Frame::decode(bytes({0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0}));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->stream_id, 0xFFFFFFFFu);
  EXPECT_TRUE(moved->payload.empty());
}

TEST(MuxFrame, ReadsClosePayloads) {
  // In the accepted rows a code of 0 means the payload named none. That is why 65536 has to be
  // refused: cut to 16 bits it would become 0 and pass for a missing code.
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t code;
    const char* reason;
  } cases[] = {
      {R"({"reason":"x"})", true, 0, "x"},
      {R"([4404])", true, 4404, ""},
      {R"([4404,"gone"])", true, 4404, "gone"},
      {R"({"code":4404,"reason":"gone","extra":true})", true, 4404, "gone"},
      {"{\"code\":1000} \n", true, 1000, ""},
      {R"({})", true, 0, ""},
      {R"({"code":65536})", false, 0, ""},
      {R"({"code":-1})", false, 0, ""},
      {R"({"code":4404}x)", false, 0, ""},
      {R"({"code":4404,"code":4405})", false, 0, ""},
      {R"("text")", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = MuxClose::read(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused payload leaves `r` empty, so there is nothing to compare and dereferencing it
    // would be undefined.
    if (!c.ok) continue;
    EXPECT_EQ(r->code, c.code) << c.text;
    EXPECT_EQ(r->reason, c.reason) << c.text;
  }
}

TEST(MuxFrame, ReassemblesTextAndBinaryFromTheFirstFragmentsFlag) {
  Reassembler r(1 << 20);
  Reassembler::Complete out;
  // Bit 0x01 marks text and bit 0x02 says more fragments follow. The last push has neither, yet
  // the message is text because the first fragment said so.
  EXPECT_EQ(r.push(0x03, "ab", out), Reassembler::Result::More);
  EXPECT_EQ(r.push(0x02, "cd", out), Reassembler::Result::More);
  EXPECT_EQ(r.push(0x00, "e", out), Reassembler::Result::Complete);
  EXPECT_TRUE(out.text);
  EXPECT_EQ(out.bytes, "abcde");

  EXPECT_EQ(r.push(0x02, "x", out), Reassembler::Result::More);
  // The text bit on a later fragment is ignored: the message began as binary and stays so.
  EXPECT_EQ(r.push(0x03, "y", out), Reassembler::Result::More);
  EXPECT_EQ(r.push(0x00, "z", out), Reassembler::Result::Complete);
  EXPECT_FALSE(out.text);
  EXPECT_EQ(out.bytes, "xyz");

  // Received frames keep their header in front of the fragment until the message is joined.
  EXPECT_EQ(r.push(0x02, "HEADER01pq", 8, out), Reassembler::Result::More);
  EXPECT_EQ(r.push(0x00, "HEADER02r", 8, out), Reassembler::Result::Complete);
  EXPECT_EQ(out.bytes, "pqr");
  // A message of one fragment has nothing to be joined to, but its eight header bytes must still
  // be dropped.
  EXPECT_EQ(r.push(0x01, "HEADER03one", 8, out), Reassembler::Result::Complete);
  EXPECT_EQ(out.bytes, "one");
}

TEST(MuxFrame, RefusesMessagesPastTheLimitAndStartsAfresh) {
  Reassembler r(10);
  Reassembler::Complete out;
  // 6 + 4 = 10 just fits the limit; below, 6 + 5 = 11 does not.
  EXPECT_EQ(r.push(0x02, std::string(6, 'a'), out), Reassembler::Result::More);
  EXPECT_EQ(r.push(0x00, std::string(4, 'b'), out), Reassembler::Result::Complete);
  EXPECT_EQ(out.bytes.size(), 10u);

  EXPECT_EQ(r.push(0x02, std::string(6, 'a'), out), Reassembler::Result::More);
  // This fragment still announces more, so the limit is checked at each push and not only when the
  // message completes.
  EXPECT_EQ(r.push(0x02, std::string(5, 'b'), out), Reassembler::Result::TooBig);
  EXPECT_EQ(r.push(0x01, "new", out), Reassembler::Result::Complete);
  EXPECT_TRUE(out.text);
  EXPECT_EQ(out.bytes, "new");
}

}  // namespace
