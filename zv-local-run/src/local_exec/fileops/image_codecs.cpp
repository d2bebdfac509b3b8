// Decoding (PNG, JPEG, GIF, WebP) under pixel and memory limits, a separable Lanczos-3
// resizer, and the JPEG and PNG encoders for images that must shrink before they travel.
#include "local_exec/fileops/read_image.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace read_image {
namespace {

using local_exec::OpError;

struct Pixels {
  std::uint32_t width = 0, height = 0;
  int channels = 3;  // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> data;
};

enum class Fail { Limit, Decode };

struct Dims {
  std::uint32_t width = 0, height = 0;
};

const OpError kLimit{"too_large", "图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"};
const OpError kDecode{"not_image", "图片解码失败"};

// What a header alone is held to: reading dimensions allocates nothing of the picture's size.
std::expected<void, Fail> check_dims(const Dims& d, const ImageLimits& lim) {
  if (d.width == 0 || d.height == 0) return std::unexpected(Fail::Decode);
  if (d.width > lim.max_dimension || d.height > lim.max_dimension) return std::unexpected(Fail::Limit);
  return {};
}

// Before a full decode, which allocates the pixels, at most four bytes each.
std::expected<void, Fail> check_decode(const Dims& d, const ImageLimits& lim) {
  if (auto ok = check_dims(d, lim); !ok) return ok;
  if (std::uint64_t{d.width} * d.height * 4 > lim.decode_max_alloc) return std::unexpected(Fail::Limit);
  return {};
}

std::expected<void, Fail> check(const Dims& d, const ImageLimits& lim, bool header_only) {
  return header_only ? check_dims(d, lim) : check_decode(d, lim);
}

// ---- PNG ----

struct PngImage {
  png_image img{};
  PngImage() { img.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&img); }
};

std::expected<Dims, Fail> png_dims(const std::string& bytes, PngImage& p) {
  if (!png_image_begin_read_from_memory(&p.img, bytes.data(), bytes.size())) return std::unexpected(Fail::Decode);
  return Dims{p.img.width, p.img.height};
}

std::expected<Pixels, Fail> png_decode(const std::string& bytes, const ImageLimits& lim) {
  PngImage p;
  auto d = png_dims(bytes, p);
  if (!d) return std::unexpected(d.error());
  if (auto ok = check_decode(*d, lim); !ok) return std::unexpected(ok.error());
  Pixels px{d->width, d->height, (p.img.format & PNG_FORMAT_FLAG_ALPHA) ? 4 : 3, {}};
  p.img.format = px.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  px.data.resize(PNG_IMAGE_SIZE(p.img));
  if (!png_image_finish_read(&p.img, nullptr, px.data.data(), 0, nullptr)) return std::unexpected(Fail::Decode);
  return px;
}

// ---- JPEG ----

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

std::expected<Pixels, Fail> jpeg_read(const std::string& bytes, const ImageLimits& lim, bool header_only) {
  jpeg_decompress_struct c{};
  JpegErr err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  Pixels px;
  // Nothing with a destructor may live between setjmp and longjmp: the pixel buffer is declared above.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return std::unexpected(Fail::Decode);
  }
  jpeg_create_decompress(&c);
  c.mem->max_memory_to_use = static_cast<long>(lim.decode_max_alloc);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&c, TRUE);
  px.width = c.image_width;
  px.height = c.image_height;
  if (auto ok = check({px.width, px.height}, lim, header_only); !ok || header_only) {
    jpeg_destroy_decompress(&c);
    if (!ok) return std::unexpected(ok.error());
    return px;
  }
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  px.channels = 3;
  px.data.resize(std::size_t{px.width} * px.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = px.data.data() + std::size_t{c.output_scanline} * px.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return px;
}

// ---- GIF ----

struct GifSource {
  const std::string* bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* s = static_cast<GifSource*>(g->UserData);
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), s->bytes->size() - s->pos);
  std::memcpy(buf, s->bytes->data() + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

std::expected<Pixels, Fail> gif_read_image(const std::string& bytes, const ImageLimits& lim, bool header_only) {
  GifSource src{&bytes};
  int error = 0;
  GifFileType* g = DGifOpen(&src, gif_read, &error);
  if (g == nullptr) return std::unexpected(Fail::Decode);
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{g};
  Pixels px;
  px.width = static_cast<std::uint32_t>(std::max(0, g->SWidth));
  px.height = static_cast<std::uint32_t>(std::max(0, g->SHeight));
  if (auto ok = check({px.width, px.height}, lim, header_only); !ok) return std::unexpected(ok.error());
  if (header_only) return px;
  if (DGifSlurp(g) != GIF_OK || g->ImageCount < 1) return std::unexpected(Fail::Decode);
  const SavedImage& frame = g->SavedImages[0];
  const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : g->SColorMap;
  if (map == nullptr) return std::unexpected(Fail::Decode);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(g, 0, &gcb);
  px.channels = 4;
  px.data.assign(std::size_t{px.width} * px.height * 4, 0);
  const int fw = frame.ImageDesc.Width, fh = frame.ImageDesc.Height;
  for (int y = 0; y < fh; ++y) {
    for (int x = 0; x < fw; ++x) {
      const int tx = frame.ImageDesc.Left + x, ty = frame.ImageDesc.Top + y;
      if (tx < 0 || ty < 0 || tx >= static_cast<int>(px.width) || ty >= static_cast<int>(px.height)) continue;
      const int idx = frame.RasterBits[static_cast<std::size_t>(y) * fw + x];
      if (idx == gcb.TransparentColor || idx >= map->ColorCount) continue;
      std::uint8_t* o = &px.data[(static_cast<std::size_t>(ty) * px.width + tx) * 4];
      o[0] = map->Colors[idx].Red;
      o[1] = map->Colors[idx].Green;
      o[2] = map->Colors[idx].Blue;
      o[3] = 255;
    }
  }
  return px;
}

// ---- WebP ----

std::expected<Pixels, Fail> webp_read(const std::string& bytes, const ImageLimits& lim, bool header_only) {
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK) {
    return std::unexpected(Fail::Decode);
  }
  Pixels px{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), f.has_alpha ? 4 : 3, {}};
  if (auto ok = check({px.width, px.height}, lim, header_only); !ok) return std::unexpected(ok.error());
  if (header_only) return px;
  px.data.resize(std::size_t{px.width} * px.height * px.channels);
  const int stride = static_cast<int>(px.width) * px.channels;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const bool ok = px.channels == 4 ? WebPDecodeRGBAInto(in, bytes.size(), px.data.data(), px.data.size(), stride)
                                   : WebPDecodeRGBInto(in, bytes.size(), px.data.data(), px.data.size(), stride);
  if (!ok) return std::unexpected(Fail::Decode);
  return px;
}

std::expected<Pixels, Fail> decode(const std::string& bytes, Format f, const ImageLimits& lim, bool header_only) {
  switch (f) {
    case Format::Png: {
      if (!header_only) return png_decode(bytes, lim);
      // The first chunk is IHDR: 4 length bytes (13), its name, then width and height.
      if (bytes.size() < 24 || bytes.compare(12, 4, "IHDR") != 0) return std::unexpected(Fail::Decode);
      auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
      };
      const Dims d{be32(16), be32(20)};
      if (auto ok = check_dims(d, lim); !ok) return std::unexpected(ok.error());
      return Pixels{d.width, d.height, 4, {}};
    }
    case Format::Jpeg: return jpeg_read(bytes, lim, header_only);
    case Format::Gif: return gif_read_image(bytes, lim, header_only);
    case Format::Webp: return webp_read(bytes, lim, header_only);
  }
  return std::unexpected(Fail::Decode);
}

// ---- Lanczos-3 ----

double lanczos(double x) {
  x = std::fabs(x);
  if (x < 1e-8) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = M_PI * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Taps {
  std::vector<int> start;
  std::vector<std::vector<float>> weights;
};

// Weights of each output sample over the input line; the kernel widens when shrinking.
Taps taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  const double scale = static_cast<double>(in) / out;
  const double support = 3.0 * std::max(1.0, scale);
  const double filter_scale = std::max(1.0, scale);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    const int hi = std::min(static_cast<int>(in) - 1, static_cast<int>(std::ceil(center + support)));
    std::vector<float> w;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double v = lanczos((j + 0.5 - center) / filter_scale);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    if (sum != 0) {
      for (auto& v : w) v = static_cast<float>(v / sum);
    }
    t.start.push_back(lo);
    t.weights.push_back(std::move(w));
  }
  return t;
}

std::uint8_t clamp8(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Pixels resize(const Pixels& src, std::uint32_t w, std::uint32_t h) {
  const int c = src.channels;
  const Taps tx = taps(src.width, w), ty = taps(src.height, h);
  std::vector<float> mid(std::size_t{w} * src.height * c);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* row = &src.data[std::size_t{y} * src.width * c];
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const auto& wt = tx.weights[x];
      for (std::size_t k = 0; k < wt.size(); ++k) {
        const std::uint8_t* p = row + std::size_t(tx.start[x] + static_cast<int>(k)) * c;
        for (int ch = 0; ch < c; ++ch) acc[ch] += wt[k] * p[ch];
      }
      for (int ch = 0; ch < c; ++ch) mid[(std::size_t{y} * w + x) * c + ch] = acc[ch];
    }
  }
  Pixels out{w, h, c, std::vector<std::uint8_t>(std::size_t{w} * h * c)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto& wt = ty.weights[y];
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < wt.size(); ++k) {
        const float* p = &mid[(std::size_t(ty.start[y] + static_cast<int>(k)) * w + x) * c];
        for (int ch = 0; ch < c; ++ch) acc[ch] += wt[k] * p[ch];
      }
      for (int ch = 0; ch < c; ++ch) out.data[(std::size_t{y} * w + x) * c + ch] = clamp8(acc[ch]);
    }
  }
  return out;
}

// ---- encoders ----

std::expected<std::string, std::string> encode_jpeg(const Pixels& px) {
  jpeg_compress_struct c{};
  JpegErr err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  if (setjmp(err.jump)) {
    // The output buffer may have moved since setjmp; it is left to the process rather than freed stale.
    jpeg_destroy_compress(&c);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = px.width;
  c.image_height = px.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(&px.data[std::size_t{c.next_scanline} * px.width * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  std::free(buf);
  return out;
}

void png_append(png_structp p, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
}

struct PngErr {
  std::jmp_buf jump;
  std::string message;
};

void png_fail(png_structp p, png_const_charp msg) {
  auto* e = static_cast<PngErr*>(png_get_error_ptr(p));
  e->message = msg;
  std::longjmp(e->jump, 1);
}

std::expected<std::string, std::string> encode_png(const Pixels& px) {
  PngErr err;
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, png_fail, nullptr);
  if (p == nullptr) return std::unexpected(std::string("png_create_write_struct failed"));
  png_infop info = png_create_info_struct(p);
  if (info == nullptr || setjmp(err.jump)) {
    png_destroy_write_struct(&p, &info);
    return std::unexpected(err.message.empty() ? std::string("png encoder failed") : err.message);
  }
  png_set_write_fn(p, &out, png_append, nullptr);
  png_set_compression_level(p, 1);
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(p, info, px.width, px.height, 8, px.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(p, info);
  for (std::uint32_t y = 0; y < px.height; ++y) {
    png_write_row(p, const_cast<std::uint8_t*>(&px.data[std::size_t{y} * px.width * px.channels]));
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

}  // namespace

std::expected<PreparedImage, OpError> prepare(std::string bytes, Format format, const ImageLimits& limits) {
  PreparedImage out;
  out.original_size = bytes.size();
  const bool small = bytes.size() <= limits.inline_max;
  auto decoded = decode(bytes, format, limits, small);
  if (!decoded) return std::unexpected(decoded.error() == Fail::Limit ? kLimit : kDecode);
  if (small) {
    out.bytes = std::move(bytes);
    out.mime_type = std::string(mime_type(format));
    out.width = decoded->width;
    out.height = decoded->height;
    return out;
  }
  Pixels px = std::move(*decoded);
  if (std::max(px.width, px.height) > limits.max_edge) {
    const double s = static_cast<double>(limits.max_edge) / std::max(px.width, px.height);
    const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(px.width * s)));
    const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(px.height * s)));
    px = resize(px, std::min(w, limits.max_edge), std::min(h, limits.max_edge));
  }
  const bool as_jpeg = (format == Format::Jpeg || format == Format::Webp) && px.channels == 3;
  auto encoded = as_jpeg ? encode_jpeg(px) : encode_png(px);
  if (!encoded) return std::unexpected(OpError{"internal", "图片重新编码失败：" + encoded.error()});
  if (encoded->size() > limits.output_max) {
    return std::unexpected(OpError{"too_large", "图片缩小到 " + std::to_string(px.width) + "×" +
                                                    std::to_string(px.height) + " 后仍有 " +
                                                    std::to_string(encoded->size()) + " 字节，超过 5 MiB"});
  }
  out.bytes = std::move(*encoded);
  out.mime_type = as_jpeg ? "image/jpeg" : "image/png";
  out.width = px.width;
  out.height = px.height;
  out.resized = true;
  return out;
}

}  // namespace read_image
