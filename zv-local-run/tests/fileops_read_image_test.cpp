// Image reads: small images sent as they are, the size boundaries, decoder limits from the
// header alone, large JPEG and WebP images shrunk and re-encoded, and the base64 chunks.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>

#include "local_exec/fileops/read_image.h"
#include "local_exec/fileops/webp_lossless.h"
#include "eventually.h"
#include "gif_stream.h"
#include "png_header.h"
#include "rt/queue.h"
#include "temp_dir.h"
#include "webp_groups.h"

namespace {

namespace fs = std::filesystem;
using read_image::Format;
using testing_support::GifFrame;
using testing_support::gif_of;
using testing_support::png_header;

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::string png_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr);
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string jpeg_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb, int quality,
                    bool progressive = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<std::uint8_t*>(&rgb[std::size_t{c.next_scanline} * w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

// The first row of the luminance quantisation table, in natural order.
std::vector<int> luma_row(const std::string& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&d, TRUE);
  std::vector<int> row;
  for (int i = 0; i < 8; ++i) row.push_back(d.quant_tbl_ptrs[0]->quantval[i]);
  jpeg_destroy_decompress(&d);
  return row;
}

struct Read {
  std::expected<json::Value, local_exec::OpError> result;
  std::vector<std::string> chunks;
};

Read read(const fs::path& file) {
  auto [tx, rx] = rt::channel<local_exec::OutputItem>();
  auto opened = posix::open_regular(file);
  EXPECT_TRUE(opened.has_value()) << file;
  if (!opened) return Read{std::unexpected(local_exec::OpError{"internal", "not opened"}), {}};
  auto format = read_image::sniff_file(*opened);
  EXPECT_TRUE(format.has_value()) << file;
  Read r{read_image::read_image(*opened, format.value_or(Format::Png), std::optional<local_exec::OutputSink>(tx)), {}};
  while (auto item = rx.try_pop()) {
    EXPECT_EQ(item->stream, "image");
    r.chunks.push_back(std::move(item->text));
  }
  return r;
}

TEST(ReadImage, SmallImagesTravelUnchangedUpToTheBoundary) {
  testing_support::TempDir tmp;
  const std::string png = png_of(4000, 3000, std::vector<std::uint8_t>(4000u * 3000 * 4, 200));
  testing_support::write_file(tmp / "big-flat.png", png);
  auto r = read(tmp / "big-flat.png");
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.result->find("width")->as_u64(), 4000u);
  EXPECT_EQ(r.result->find("height")->as_u64(), 3000u);
  EXPECT_FALSE(r.result->find("resized")->as_bool());
  EXPECT_EQ(r.result->find("size")->as_u64(), png.size());

  const std::string small = png_of(100, 50, std::vector<std::uint8_t>(100u * 50 * 4, 9));
  testing_support::write_file(tmp / "edge.png", small + std::string(5'242'880 - small.size(), '\0'));
  auto edge = read(tmp / "edge.png");
  ASSERT_TRUE(edge.result);
  EXPECT_FALSE(edge.result->find("resized")->as_bool());
  testing_support::write_file(tmp / "over.png", small + std::string(5'242'881 - small.size(), '\0'));
  auto over = read(tmp / "over.png");
  ASSERT_TRUE(over.result) << over.result.error().message;
  EXPECT_TRUE(over.result->find("resized")->as_bool());
  EXPECT_EQ(over.result->find("mime_type")->as_string(), "image/png");
  EXPECT_EQ(over.result->find("width")->as_u64(), 100u);
  EXPECT_EQ(over.result->find("original_size")->as_u64(), 5'242'881u);

  testing_support::write_file(tmp / "huge.png", small);
  fs::resize_file(tmp / "huge.png", 67'108'865);
  EXPECT_EQ(read(tmp / "huge.png").result.error(),
            (local_exec::OpError{"too_large", "图片文件 67108865 字节，超过 64 MiB"}));
}

// The image is read through the descriptor that was checked: a file put in its place
// afterwards is never what is sent.
TEST(ReadImage, ReadsTheCheckedDescriptorNotThePathAgain) {
  testing_support::TempDir tmp;
  const std::string first = png_of(10, 10, std::vector<std::uint8_t>(10u * 10 * 4, 1));
  testing_support::write_file(tmp / "a.png", first);
  testing_support::write_file(tmp / "b.png", png_of(20, 20, std::vector<std::uint8_t>(20u * 20 * 4, 2)));
  auto opened = posix::open_regular(tmp / "a.png");
  ASSERT_TRUE(opened.has_value());
  fs::rename(tmp / "b.png", tmp / "a.png");
  auto format = read_image::sniff_file(*opened);
  ASSERT_TRUE(format.has_value());
  auto sent = read_image::read_image(*opened, *format, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->find("size")->as_u64(), first.size());
  EXPECT_EQ(sent->find("width")->as_u64(), 10u);
}

TEST(ReadImage, HeaderLimitsAndBrokenBodies) {
  testing_support::TempDir tmp;
  const local_exec::OpError limit{"too_large", "图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"};
  testing_support::write_file(tmp / "wide.png", png_header(30'000, 100, ""));
  EXPECT_EQ(read(tmp / "wide.png").result.error(), limit);
  testing_support::write_file(tmp / "broken.png", png_header(640, 480, std::string(1 << 20, 'z')));
  auto broken = read(tmp / "broken.png");
  ASSERT_TRUE(broken.result);
  EXPECT_EQ(broken.result->find("width")->as_u64(), 640u);
  testing_support::write_file(tmp / "nohead.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'z'));
  EXPECT_EQ(read(tmp / "nohead.png").result.error(), (local_exec::OpError{"not_image", "图片解码失败"}));
  testing_support::write_file(tmp / "bad-big.png", png_header(640, 480, std::string(6 << 20, 'z')));
  EXPECT_EQ(read(tmp / "bad-big.png").result.error(), (local_exec::OpError{"not_image", "图片解码失败"}));
}

// Small files of every format whose headers claim 12,000 × 12,000 pixels: within the 20,000 each
// way that a header is held to, though decoding them would take more than 512 MiB.
std::vector<std::pair<std::string, std::string>> claims_of_12000() {
  const std::uint32_t n = 12'000;
  std::string jpeg = jpeg_of(16, 16, std::vector<std::uint8_t>(16 * 16 * 3, 90), 80);
  const std::size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  for (std::size_t at : {sof + 5, sof + 7}) {
    jpeg[at] = static_cast<char>(n >> 8);
    jpeg[at + 1] = static_cast<char>(n & 0xFF);
  }
  std::string gif = "GIF89a";
  for (int i = 0; i < 2; ++i) gif += {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
  gif += std::string("\0\0\0;", 4);
  const std::vector<std::uint8_t> rgba(16 * 16 * 4, 90);
  std::uint8_t* out = nullptr;
  const std::size_t len = WebPEncodeLosslessRGBA(rgba.data(), 16, 16, 16 * 4, &out);
  std::string webp(reinterpret_cast<char*>(out), len);
  WebPFree(out);
  EXPECT_EQ(webp.substr(12, 4), "VP8L");
  // After the 0x2F signature: 14 bits of width - 1, 14 of height - 1, then alpha and version.
  std::uint32_t bits = 0;
  std::memcpy(&bits, webp.data() + 21, 4);
  bits = (bits & 0xF0000000u) | ((n - 1) << 14) | (n - 1);
  std::memcpy(webp.data() + 21, &bits, 4);
  return {{"claim.png", png_header(n, n, std::string(420'000, 'z'))}, {"claim.jpg", jpeg}, {"claim.gif", gif}, {"claim.webp", webp}};
}

TEST(ReadImage, AHeaderIsHeldToDimensionsAndADecodeToMemory) {
  testing_support::TempDir tmp;
  for (const auto& [name, bytes] : claims_of_12000()) {
    testing_support::write_file(tmp / name, bytes);
    auto r = read(tmp / name);
    ASSERT_TRUE(r.result) << name << ": " << r.result.error().message;
    EXPECT_EQ(r.result->find("width")->as_u64(), 12'000u) << name;
    EXPECT_EQ(r.result->find("height")->as_u64(), 12'000u) << name;
    EXPECT_FALSE(r.result->find("resized")->as_bool()) << name;
    EXPECT_EQ(r.result->find("size")->as_u64(), bytes.size()) << name;
  }
  // Above 5 MiB the image must be decoded, and that would allocate 576,000,000 bytes. The body
  // starts a data chunk, so the decoder gets as far as its size check.
  const std::uint32_t idat = 6 << 20;
  std::string body;
  for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>(idat >> shift);
  body += "IDAT" + std::string(idat + 4, '\0');
  testing_support::write_file(tmp / "claim-big.png", png_header(12'000, 12'000, body));
  EXPECT_EQ(read(tmp / "claim-big.png").result.error(),
            (local_exec::OpError{"too_large", "图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"}));
}

TEST(ReadImage, LargeJpegShrinksToTwoThousandPixelsAtQualityEightyFive) {
  testing_support::TempDir tmp;
  const std::uint32_t w = 3000, h = 2000;
  const std::string jpeg = jpeg_of(w, h, noise(std::size_t{w} * h * 3, 1), 100);
  ASSERT_GT(jpeg.size(), 5'242'880u);
  testing_support::write_file(tmp / "photo.jpg", jpeg);
  auto r = read(tmp / "photo.jpg");
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.result->find("mime_type")->as_string(), "image/jpeg");
  EXPECT_EQ(r.result->find("width")->as_u64(), 2000u);
  EXPECT_EQ(r.result->find("height")->as_u64(), 1333u);
  EXPECT_TRUE(r.result->find("resized")->as_bool());
  EXPECT_EQ(r.result->find("original_size")->as_u64(), jpeg.size());
  std::string sent;
  for (const auto& c : r.chunks) sent += c;
  EXPECT_EQ(sent.size(), 4 * ((r.result->find("size")->as_u64() + 2) / 3));
  EXPECT_EQ(luma_row(jpeg_of(8, 8, std::vector<std::uint8_t>(192, 1), 85)), (std::vector<int>{5, 3, 3, 5, 7, 12, 15, 18}));
}

TEST(ReadImage, LargeWebpWithAlphaBecomesPng) {
  testing_support::TempDir tmp;
  const int w = 4000, h = 1000;
  auto rgba = noise(std::size_t(w) * h * 4, 2);
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeRGBA(rgba.data(), w, h, w * 4, 100, &out);
  ASSERT_GT(n, 5'242'880u);
  testing_support::write_file(tmp / "alpha.webp", std::string(reinterpret_cast<char*>(out), n));
  WebPFree(out);
  auto r = read(tmp / "alpha.webp");
  ASSERT_TRUE(r.result) << r.result.error().message;
  EXPECT_EQ(r.result->find("mime_type")->as_string(), "image/png");
  EXPECT_EQ(r.result->find("width")->as_u64(), 2000u);
  EXPECT_EQ(r.result->find("height")->as_u64(), 500u);
}

TEST(ReadImage, ChunksOfAHundredThousandBytes) {
  read_image::PreparedImage img;
  img.bytes = std::string(100'000, 'x');
  auto [tx, rx] = rt::channel<local_exec::OutputItem>();
  auto desc = read_image::emit(img, std::optional<local_exec::OutputSink>(tx));
  std::vector<std::size_t> sizes;
  while (auto item = rx.try_pop()) sizes.push_back(item->text.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 2'264}));
  EXPECT_EQ(desc.find("sha256")->as_string().substr(0, 7), "sha256:");
  EXPECT_EQ(read_image::sniff(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16)), Format::Webp);
  EXPECT_EQ(read_image::sniff("GIF89a"), Format::Gif);
  EXPECT_EQ(read_image::sniff("\xFF\xD8"), std::nullopt);
}

// The RGBA pixels of a PNG.
std::vector<std::uint8_t> rgba_of(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.data(), 0, nullptr));
  return out;
}

// Only a GIF's first frame is decoded, line by line onto the screen, whatever its own size up
// to the pixel bound: frames far larger than the screen cost the screen, not themselves. The
// files pass 5 MiB through a comment, so that they are decoded in full.
TEST(ReadImage, GifFramesAreBoundedAndOnlyTheFirstIsDecoded) {
  constexpr std::size_t kPad = 5'300'000;
  // A 4 × 4 screen with an interlaced 2 × 3 frame at (1, 1): rows green, blue, red.
  GifFrame small{1, 1, 2, 3, true, {2, 2, 3, 3, 1, 1}};
  auto placed = read_image::prepare(gif_of(4, 4, {small, GifFrame{0, 0, 4, 4}}, kPad), Format::Gif, {});
  ASSERT_TRUE(placed) << placed.error().message;
  const auto px = rgba_of(placed->bytes);
  const auto at = [&](int x, int y) {
    const std::uint8_t* p = &px[(std::size_t(y) * 4 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(0, 0), (std::vector<int>{0, 0, 0, 0}));  // outside the first frame; the second is not drawn
  EXPECT_EQ(at(1, 1), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(at(2, 2), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(at(1, 3), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(at(3, 3), (std::vector<int>{0, 0, 0, 0}));

  const local_exec::OpError limit{"too_large", "图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"};
  struct Case {
    const char* what;
    std::uint16_t screen;
    std::vector<GifFrame> frames;
    std::uint32_t width;  // of the result; 0 for the limit
  };
  const std::vector<Case> cases = {
      {"three frames of 16255 x 16255 in a 1 x 1 screen", 1, std::vector<GifFrame>(3, GifFrame{0, 0, 16255, 16255}), 1},
      {"eight frames of 12000 x 12000 in a 1000 x 1000 screen", 1000,
       std::vector<GifFrame>(8, GifFrame{0, 0, 12000, 12000}), 1000},
      {"a first frame wider than the pixel bound", 1, {GifFrame{0, 0, 20001, 1}}, 0},
  };
  // The decode asks for the screen, never for a frame: a budget of 64 MiB is plenty.
  read_image::DecodeBudget budget(64u << 20);
  for (const Case& c : cases) {
    auto r = read_image::prepare(gif_of(c.screen, c.screen, c.frames, kPad), Format::Gif, {}, budget);
    if (c.width == 0) {
      EXPECT_EQ(r ? local_exec::OpError{} : r.error(), limit) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->width, c.width) << c.what;
    EXPECT_TRUE(r->resized) << c.what;
    EXPECT_EQ(rgba_of(r->bytes)[0], 255) << c.what;  // red, from the first frame
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// Decodes share one budget: a reservation waits, in order of arrival, for those ahead of it,
// for a bounded time; more than the whole budget is refused at once.
TEST(DecodeBudget, WaitsInTurnWithABound) {
  using namespace std::chrono_literals;
  using Refusal = read_image::DecodeBudget::Refusal;
  read_image::DecodeBudget budget(100);
  auto held = budget.reserve(60, 0ms);
  ASSERT_TRUE(held);
  EXPECT_EQ(budget.reserve(101, 10s).error(), Refusal::TooLarge);
  EXPECT_EQ(budget.reserve(60, 20ms).error(), Refusal::Busy);
  auto first = std::async(std::launch::async, [&] { return budget.reserve(60, 30s).has_value(); });
  // The small one fits beside the held 60, but the one that came first waits ahead of it.
  ASSERT_TRUE(testing_support::eventually([&] { return budget.waiting() == 1; }, 10s));
  EXPECT_EQ(budget.reserve(10, 50ms).error(), Refusal::Busy);
  held->release();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_EQ(budget.in_use(), 0u);

  // A waiter whose request is given up leaves the line at once, and the one behind it is next.
  auto again = budget.reserve(60, 0ms);
  std::atomic<bool> given_up{false};
  auto dropped = std::async(std::launch::async, [&] {
    auto r = budget.reserve(60, 30s, [&] { return given_up.load(); });
    return r ? std::optional<Refusal>() : r.error();
  });
  ASSERT_TRUE(testing_support::eventually([&] { return budget.waiting() == 1; }, 10s));
  auto behind = std::async(std::launch::async, [&] { return budget.reserve(30, 30s).has_value(); });
  ASSERT_TRUE(testing_support::eventually([&] { return budget.waiting() == 2; }, 10s));
  given_up = true;
  ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dropped.get(), Refusal::GivenUp);
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(behind.get());
}

// The resize reads its input through a ring of rows: a large image shrinks to the same
// picture (flat areas stay flat, the halves keep their colours) with little beside the pixels.
TEST(ReadImage, ALargePngShrinksWithinItsBudget) {
  const std::uint32_t w = 6000, h = 500;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      p[0] = x < w / 2 ? 250 : 10;
      p[1] = 100;
      p[2] = x < w / 2 ? 10 : 250;
      p[3] = 255;
    }
  }
  std::string png = png_of(w, h, rgba);
  png += std::string(5'300'000, '\0');  // past what travels as it is
  // The pixels (12,000,000 bytes) and a few rows more.
  read_image::DecodeBudget budget(std::uint64_t{w} * h * 4 + (24u << 20));
  auto r = read_image::prepare(png, Format::Png, {}, budget);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->width, 2000u);
  EXPECT_EQ(r->height, 167u);
  const auto px = rgba_of(r->bytes);
  for (const std::uint32_t y : {0u, 83u, 166u}) {
    const std::uint8_t* left = &px[(std::size_t{y} * 2000 + 10) * 4];
    const std::uint8_t* right = &px[(std::size_t{y} * 2000 + 1990) * 4];
    EXPECT_EQ((std::vector<int>{left[0], left[1], left[2], left[3]}), (std::vector<int>{250, 100, 10, 255})) << y;
    EXPECT_EQ((std::vector<int>{right[0], right[1], right[2], right[3]}), (std::vector<int>{10, 100, 250, 255})) << y;
  }
}

// A lossless WebP names how many groups of prefix codes the decoder builds tables for, about
// 20 KB each: the read counts them from the stream before the decoder allocates any.
TEST(ReadImage, ALosslessWebpIsHeldToTheTablesItsGroupsNeed) {
  constexpr std::size_t kPad = 5'300'000;  // past what travels as it is
  const std::string many = testing_support::webp_lossless_groups(1024, 1024, 65'536, 11, kPad);
  const auto streams = read_image::webp_lossless_streams(many);
  ASSERT_TRUE(streams && !streams->image.empty());
  const auto never = [] { return false; };
  const auto tables = read_image::lossless_stream_bytes(streams->image, true, 0, 0, never);
  ASSERT_TRUE(tables);
  EXPECT_GE(*tables, 65'536ull * 5'002 * 4);
  EXPECT_EQ(read_image::prepare(many, Format::Webp, {}).error(),
            (local_exec::OpError{"too_large", "图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"}));

  // A few groups fit, and the picture comes out whole.
  read_image::DecodeBudget budget(256u << 20);
  auto few = read_image::prepare(testing_support::webp_lossless_groups(1024, 1024, 16, 11, kPad), Format::Webp, {}, budget);
  ASSERT_TRUE(few) << few.error().message;
  EXPECT_EQ(few->mime_type, "image/png");
  EXPECT_EQ(few->width, 1024u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// What the encoder writes, with each of its transforms (a palette for few colours, prediction
// and colour decorrelation for smooth pictures, none to speak of for noise), walks to the end
// of its group map.
TEST(ReadImage, TheGroupWalkFollowsEncodedStreams) {
  const auto never = [] { return false; };
  const std::uint32_t w = 161, h = 107;
  std::vector<std::uint8_t> smooth(std::size_t{w} * h * 4), palette(smooth.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* s = &smooth[(std::size_t{y} * w + x) * 4];
      s[0] = static_cast<std::uint8_t>(x), s[1] = static_cast<std::uint8_t>(y), s[2] = static_cast<std::uint8_t>(x + y), s[3] = 255;
      std::uint8_t* p = &palette[(std::size_t{y} * w + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(((x / 7) + (y / 5)) % 3 * 100), p[3] = 255;
    }
  }
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"smooth", smooth}, {"palette", palette}, {"noise", noise(smooth.size(), 5)}};
  for (const auto& [name, rgba] : cases) {
    for (int quality : {0, 75, 100}) {
      WebPConfig config;
      ASSERT_TRUE(WebPConfigInit(&config));
      config.lossless = 1;
      config.quality = static_cast<float>(quality);
      config.method = quality == 100 ? 6 : 4;
      WebPPicture pic;
      ASSERT_TRUE(WebPPictureInit(&pic));
      pic.use_argb = 1;
      pic.width = static_cast<int>(w);
      pic.height = static_cast<int>(h);
      ASSERT_TRUE(WebPPictureImportRGBA(&pic, rgba.data(), static_cast<int>(w) * 4));
      WebPMemoryWriter out;
      WebPMemoryWriterInit(&out);
      pic.writer = WebPMemoryWrite;
      pic.custom_ptr = &out;
      ASSERT_TRUE(WebPEncode(&config, &pic));
      WebPPictureFree(&pic);
      const std::string file(reinterpret_cast<char*>(out.mem), out.size);
      WebPMemoryWriterClear(&out);
      const auto streams = read_image::webp_lossless_streams(file);
      ASSERT_TRUE(streams && !streams->image.empty()) << name;
      EXPECT_TRUE(read_image::lossless_stream_bytes(streams->image, true, 0, 0, never)) << name << " " << quality;
    }
  }
}

// Hostile streams that cost time rather than memory: thousands of compressed text chunks are
// skipped unread, and a JPEG with more scans than any encoder writes is refused.
TEST(ReadImage, AncillaryChunksAndEndlessScansCostNothing) {
  const std::string texts = testing_support::png_flat_with_text(1500, 1000, 0x3366CCFFu, 2000, 4u << 20);
  ASSERT_GT(texts.size(), 5'242'880u);
  auto png = read_image::prepare(texts, Format::Png, {});
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->width, 1500u);

  // A progressive JPEG whose last scan comes again and again.
  const std::string plain = jpeg_of(64, 64, noise(64 * 64 * 3, 7), 75, true);
  const std::size_t last = plain.rfind("\xFF\xDA");
  ASSERT_NE(last, std::string::npos);
  const std::string scan = plain.substr(last, plain.size() - 2 - last);
  std::string scans = plain.substr(0, plain.size() - 2);
  while (scans.size() <= 5'242'880u + scan.size() * 10) scans += scan;
  scans += "\xFF\xD9";
  ASSERT_GT((scans.size() - plain.size()) / scan.size(), 1000u);
  EXPECT_EQ(read_image::prepare(scans, Format::Jpeg, {}).error(), (local_exec::OpError{"not_image", "图片解码失败"}));
  // Within the bound of scans the same file decodes.
  std::string some = plain.substr(0, plain.size() - 2);
  for (int i = 0; i < 20; ++i) some += scan;
  some += "\xFF\xD9";
  read_image::ImageLimits always;
  always.inline_max = 0;
  EXPECT_TRUE(read_image::prepare(some, Format::Jpeg, always));
}

// A decode given up (its request timed out or was stopped) ends at the next row or scan and
// hands its memory back; each format listens.
TEST(ReadImage, AGivenUpDecodeEndsAndFreesItsBudget) {
  constexpr std::size_t kPad = 5'300'000;
  std::string jpeg = jpeg_of(3000, 2000, noise(3000u * 2000 * 3, 1), 100);
  const std::vector<std::pair<Format, std::string>> cases = {
      {Format::Png, testing_support::png_flat(4000, 3000, 0x3366CCFFu, kPad)},
      {Format::Jpeg, jpeg},
      {Format::Gif, gif_of(4000, 3000, {GifFrame{0, 0, 4000, 3000}}, kPad)},
      {Format::Webp, testing_support::webp_lossless_groups(3000, 2000, 4, 0, kPad)},
  };
  for (const auto& [format, bytes] : cases) {
    ASSERT_GT(bytes.size(), 5'242'880u);
    read_image::DecodeBudget budget(512u << 20);
    int asked = 0;
    // Given up once the decode has started.
    auto r = read_image::prepare(bytes, format, {}, budget, [&] { return ++asked > 2 && budget.in_use() > 0; });
    ASSERT_FALSE(r) << static_cast<int>(format);
    EXPECT_EQ(r.error(), (local_exec::OpError{"timeout", "操作超时"})) << static_cast<int>(format);
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

}  // namespace
