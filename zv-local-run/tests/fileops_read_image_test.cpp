// Image reads: small images sent as they are, the size boundaries, decoder limits from the
// header alone, large JPEG and WebP images shrunk and re-encoded, and the base64 chunks.

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <cstring>
#include <random>

#include "local_exec/fileops/read_image.h"
#include "png_header.h"
#include "rt/queue.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using read_image::Format;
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

std::string jpeg_of(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgb, int quality) {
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
  auto format = read_image::sniff_file(file);
  EXPECT_TRUE(format.has_value()) << file;
  Read r{read_image::read_image(file, format.value_or(Format::Png), std::optional<local_exec::OutputSink>(tx)), {}};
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

}  // namespace
