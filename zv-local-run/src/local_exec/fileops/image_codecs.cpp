// Decoding (PNG, JPEG, GIF, WebP) under pixel and memory limits, a separable Lanczos-3
// resizer, and the JPEG and PNG encoders for images that must shrink before they travel. A
// full decode first reads the header, works out everything the read will allocate and reserves
// it in the helper's decode budget, then decodes, and ends early when its request is given up.
#include "local_exec/fileops/image_decode.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <chrono>
#include <functional>
#include <vector>

#include "local_exec/fileops/webp_lossless.h"

namespace read_image {

std::string_view mime_type(Format f) {
  switch (f) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
  }
  return "application/octet-stream";
}

namespace {

using local_exec::OpError;

struct Pixels {
  std::uint32_t width = 0, height = 0;
  int channels = 3;  // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> data;
};

enum class Fail { Limit, Decode, Busy, Stopped };

struct Dims {
  std::uint32_t width = 0, height = 0;
};

// What a full decode allocates: the decoded pixels, and the decoder's own buffers at most.
struct Need {
  std::uint32_t width = 0, height = 0;
  int channels = 3;
  std::uint64_t pixels = 0;
  std::uint64_t internal = 0;
};

// Called once a decoder knows what it needs and before it allocates it.
using Admit = std::function<std::expected<void, Fail>(const Need&)>;

// What a decoder is given besides the bytes.
struct Ctx {
  const ImageLimits& lim;
  bool header_only;
  const Admit& admit;
  const Halt& halt;
  DecodeBudget& budget;
  const Halt* wanted;  // the caller's own, when it gave one: what a wait for the budget asks
};

// Slack for the buffers a decoder keeps per row or per block row, beyond what is counted.
constexpr std::uint64_t kDecoderSlack = 16u << 20;
// How long a read waits for the budget that other reads hold, when nothing tells it that its
// request was given up; when something does, the read waits as long as its request lives.
constexpr std::chrono::seconds kBudgetWait{20};
constexpr std::chrono::minutes kBudgetWaitWhileWanted{10};

const OpError kLimit{"too_large", "图片尺寸或解码所需内存超出限制（20000×20000、512 MiB）"};
const OpError kDecode{"not_image", "图片解码失败"};
const OpError kBusy{"timeout", "其他图片正在解码，等待解码内存超时"};
const OpError kStopped{"timeout", "操作超时"};

// More scans than any encoder writes; each one is a pass over the whole image.
constexpr int kMaxScans = 1000;

std::expected<DecodeBudget::Grant, Fail> reserve(DecodeBudget& budget, std::uint64_t bytes, const Halt* halt) {
  auto g = halt ? budget.reserve(bytes, kBudgetWaitWhileWanted, *halt) : budget.reserve(bytes, kBudgetWait);
  if (g) return std::move(*g);
  switch (g.error()) {
    case DecodeBudget::Refusal::TooLarge: return std::unexpected(Fail::Limit);
    case DecodeBudget::Refusal::Busy: break;
    case DecodeBudget::Refusal::GivenUp: return std::unexpected(Fail::Stopped);
  }
  return std::unexpected(Fail::Busy);
}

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

struct PngSource {
  const std::string* bytes;
  std::size_t pos = 0;
};

struct PngReadErr {
  std::jmp_buf jump;
  Fail fail = Fail::Decode;
  const Halt* halt = nullptr;
};

void png_take(png_structp p, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
  if (n > s->bytes->size() - s->pos) png_error(p, "unexpected end of data");
  std::memcpy(out, s->bytes->data() + s->pos, n);
  s->pos += n;
}

void png_read_fail(png_structp p, png_const_charp) { std::longjmp(static_cast<PngReadErr*>(png_get_error_ptr(p))->jump, 1); }

void png_quiet(png_structp, png_const_charp) {}

void png_row_done(png_structp p, png_uint_32, int) {
  auto* e = static_cast<PngReadErr*>(png_get_error_ptr(p));
  if ((*e->halt)()) {
    e->fail = Fail::Stopped;
    png_error(p, "stopped");
  }
}

std::expected<Pixels, Fail> png_decode(const std::string& bytes, const Ctx& ctx) {
  PngReadErr err;
  err.halt = &ctx.halt;
  PngSource src{&bytes};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_read_fail, png_quiet);
  png_infop info = p ? png_create_info_struct(p) : nullptr;
  struct Destroy {
    png_structp& p;
    png_infop& info;
    ~Destroy() { png_destroy_read_struct(&p, &info, nullptr); }
  } destroy{p, info};
  if (info == nullptr) return std::unexpected(Fail::Decode);
  // Declared before setjmp, so that the jump back skips no destructor.
  Pixels px;
  std::vector<png_bytep> rows;
  if (setjmp(err.jump)) return std::unexpected(err.fail);
  png_set_read_fn(p, &src, png_take);
  // Text, profiles and chunks unknown to the library are skipped without being inflated: a
  // file may carry thousands of compressed text chunks, each a decompression of megabytes.
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  static constexpr png_byte kSkipped[] = "eXIf\0iCCP\0iTXt\0sPLT\0tEXt\0zTXt";
  png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, kSkipped, 6);
  png_set_read_status_fn(p, png_row_done);
  png_read_info(p, info);
  px.width = png_get_image_width(p, info);
  px.height = png_get_image_height(p, info);
  if (auto ok = check_decode({px.width, px.height}, ctx.lim); !ok) return std::unexpected(ok.error());
  const bool alpha = (png_get_color_type(p, info) & PNG_COLOR_MASK_ALPHA) || png_get_valid(p, info, PNG_INFO_tRNS);
  png_set_expand(p);
  png_set_scale_16(p);
  png_set_gray_to_rgb(p);
  png_set_alpha_mode(p, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  (void)png_set_interlace_handling(p);
  png_read_update_info(p, info);
  px.channels = alpha ? 4 : 3;
  const std::size_t row_bytes = std::size_t{px.width} * px.channels;
  if (png_get_channels(p, info) != px.channels || png_get_rowbytes(p, info) != row_bytes) return std::unexpected(Fail::Decode);
  const std::uint64_t size = std::uint64_t{row_bytes} * px.height;
  if (auto ok = ctx.admit({px.width, px.height, px.channels, size, kDecoderSlack + px.height * sizeof(png_bytep)}); !ok) {
    return std::unexpected(ok.error());
  }
  px.data.resize(size);
  rows.resize(px.height);
  for (std::uint32_t y = 0; y < px.height; ++y) rows[y] = px.data.data() + y * row_bytes;
  // What follows the image data is not read.
  png_read_image(p, rows.data());
  return px;
}

// ---- JPEG ----

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  Fail fail = Fail::Decode;
};

// Called by the library before each step of input and each row of output.
struct JpegWatch {
  jpeg_progress_mgr mgr;
  JpegErr* err;
  const Halt* halt;
};

void jpeg_watch(j_common_ptr c) {
  auto* w = reinterpret_cast<JpegWatch*>(c->progress);
  const bool too_many = c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > kMaxScans;
  if (too_many || (*w->halt)()) {
    w->err->fail = too_many ? Fail::Decode : Fail::Stopped;
    std::longjmp(w->err->jump, 1);
  }
}

void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

std::expected<Pixels, Fail> jpeg_read(const std::string& bytes, const Ctx& ctx) {
  const ImageLimits& lim = ctx.lim;
  const bool header_only = ctx.header_only;
  jpeg_decompress_struct c{};
  JpegErr err{};
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  JpegWatch watch{{}, &err, &ctx.halt};
  watch.mgr.progress_monitor = jpeg_watch;
  Pixels px;
  // Nothing with a destructor may live between setjmp and longjmp: the pixel buffer is declared above.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return std::unexpected(err.fail);
  }
  jpeg_create_decompress(&c);
  c.progress = &watch.mgr;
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
  // A progressive image keeps every coefficient until the end: two bytes each, in blocks of
  // 64, per component. The library may use no more than that and the slack.
  std::uint64_t internal = kDecoderSlack;
  if (c.progressive_mode) {
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& ci = c.comp_info[i];
      internal += (std::uint64_t{ci.width_in_blocks} + c.max_h_samp_factor) *
                  (std::uint64_t{ci.height_in_blocks} + c.max_v_samp_factor) * 128;
    }
  }
  const std::uint64_t pixels = std::uint64_t{px.width} * px.height * 3;
  if (auto ok = ctx.admit({px.width, px.height, 3, pixels, internal}); !ok) {
    jpeg_destroy_decompress(&c);
    return std::unexpected(ok.error());
  }
  c.mem->max_memory_to_use = static_cast<long>(internal);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  px.channels = 3;
  px.data.resize(std::size_t{px.width} * px.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = px.data.data() + std::size_t{c.output_scanline} * px.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  // What follows the image is not read.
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

// Only the first frame is decoded, line by line into the screen (a frame may be larger than
// the screen, up to the pixel bound, and is never held whole); what follows it is not read.
std::expected<Pixels, Fail> gif_read_image(const std::string& bytes, const Ctx& ctx) {
  const ImageLimits& lim = ctx.lim;
  const bool header_only = ctx.header_only;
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
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) != GIF_OK) return std::unexpected(Fail::Decode);
    if (type == IMAGE_DESC_RECORD_TYPE) break;
    if (type != EXTENSION_RECORD_TYPE) return std::unexpected(Fail::Decode);
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &code, &ext) != GIF_OK) return std::unexpected(Fail::Decode);
    if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr) (void)DGifExtensionToGCB(ext[0], ext + 1, &gcb);
    while (ext != nullptr) {
      if (DGifGetExtensionNext(g, &ext) != GIF_OK) return std::unexpected(Fail::Decode);
    }
  }
  if (DGifGetImageDesc(g) != GIF_OK) return std::unexpected(Fail::Decode);
  const GifImageDesc desc = g->Image;
  if (auto ok = check_dims({static_cast<std::uint32_t>(std::max(0, desc.Width)),
                            static_cast<std::uint32_t>(std::max(0, desc.Height))},
                           lim);
      !ok) {
    return std::unexpected(ok.error());
  }
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
  if (map == nullptr) return std::unexpected(Fail::Decode);
  px.channels = 4;
  const std::uint64_t canvas = std::uint64_t{px.width} * px.height * 4;
  if (auto ok = ctx.admit({px.width, px.height, 4, canvas, std::uint64_t(desc.Width) + kDecoderSlack}); !ok) {
    return std::unexpected(ok.error());
  }
  px.data.assign(canvas, 0);
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  // The rows of an interlaced frame come in four passes; reading stops once every row that
  // lands on the screen has come.
  const int fh = desc.Height, fw = desc.Width;
  const int on_screen = std::clamp(static_cast<int>(px.height) - desc.Top, 0, fh);
  int seen = 0;
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  const int passes = desc.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes && seen < on_screen; ++pass) {
    const int step = desc.Interlace ? kStep[pass] : 1;
    for (int y = desc.Interlace ? kStart[pass] : 0; y < fh && seen < on_screen; y += step) {
      if (ctx.halt()) return std::unexpected(Fail::Stopped);
      if (DGifGetLine(g, line.data(), fw) != GIF_OK) return std::unexpected(Fail::Decode);
      const int ty = desc.Top + y;
      if (ty >= static_cast<int>(px.height)) continue;
      ++seen;
      for (int x = 0; x < fw; ++x) {
        const int tx = desc.Left + x;
        if (tx >= static_cast<int>(px.width)) break;
        const int idx = line[static_cast<std::size_t>(x)];
        if (idx == gcb.TransparentColor || idx >= map->ColorCount) continue;
        std::uint8_t* o = &px.data[(static_cast<std::size_t>(ty) * px.width + tx) * 4];
        o[0] = map->Colors[idx].Red;
        o[1] = map->Colors[idx].Green;
        o[2] = map->Colors[idx].Blue;
        o[3] = 255;
      }
    }
  }
  return px;
}

// ---- WebP ----

// What the lossless streams of a WebP file make the decoder keep beyond its pixel buffers,
// walked under a reservation of their own that ends with the walk.
std::expected<std::uint64_t, Fail> webp_lossless_bytes(const std::string& bytes, Dims d, const Ctx& ctx) {
  const auto streams = webp_lossless_streams(bytes);
  if (!streams) return std::unexpected(Fail::Decode);
  std::uint64_t total = 0;
  for (const auto& [stream, with_header] : {std::pair{streams->image, true}, std::pair{streams->alpha, false}}) {
    if (stream.empty()) continue;
    auto held = reserve(ctx.budget, lossless_walk_bytes(d.width, d.height), ctx.wanted);
    if (!held) return std::unexpected(held.error());
    auto kept = lossless_stream_bytes(stream, with_header, d.width, d.height, ctx.halt);
    if (!kept) return std::unexpected(kept.error() == WalkFail::Stopped ? Fail::Stopped : Fail::Decode);
    total += *kept;
    // A lossless alpha plane is decoded through a buffer of four bytes per pixel.
    if (!with_header) total += std::uint64_t{d.width} * d.height * 4;
  }
  return total;
}

std::expected<Pixels, Fail> webp_read(const std::string& bytes, const Ctx& ctx) {
  const ImageLimits& lim = ctx.lim;
  const bool header_only = ctx.header_only;
  WebPBitstreamFeatures f{};
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f) != VP8_STATUS_OK) {
    return std::unexpected(Fail::Decode);
  }
  Pixels px{static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), f.has_alpha ? 4 : 3, {}};
  if (auto ok = check({px.width, px.height}, lim, header_only); !ok) return std::unexpected(ok.error());
  if (header_only) return px;
  if (f.has_animation) return std::unexpected(Fail::Decode);  // the decoder takes still images only
  // A lossless image (or one of unknown kind) is decoded whole into the library's own four
  // bytes per pixel first; a lossy one keeps a whole alpha plane. The prefix codes of a
  // lossless stream come on top, as many sets as the stream names groups.
  auto codes = webp_lossless_bytes(bytes, {px.width, px.height}, ctx);
  if (!codes) return std::unexpected(codes.error());
  const std::uint64_t area = std::uint64_t{px.width} * px.height;
  const std::uint64_t internal = kDecoderSlack + *codes + (f.format == 1 ? (f.has_alpha ? area : 0) : area * 4);
  if (auto ok = ctx.admit({px.width, px.height, px.channels, area * px.channels, internal}); !ok) {
    return std::unexpected(ok.error());
  }
  px.data.resize(std::size_t{px.width} * px.height * px.channels);
  const int stride = static_cast<int>(px.width) * px.channels;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  const bool ok = px.channels == 4 ? WebPDecodeRGBAInto(in, bytes.size(), px.data.data(), px.data.size(), stride)
                                   : WebPDecodeRGBInto(in, bytes.size(), px.data.data(), px.data.size(), stride);
  if (!ok) return std::unexpected(Fail::Decode);
  return px;
}

std::expected<Pixels, Fail> decode(const std::string& bytes, Format f, const Ctx& ctx) {
  const ImageLimits& lim = ctx.lim;
  switch (f) {
    case Format::Png: {
      if (!ctx.header_only) return png_decode(bytes, ctx);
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
    case Format::Jpeg: return jpeg_read(bytes, ctx);
    case Format::Gif: return gif_read_image(bytes, ctx);
    case Format::Webp: return webp_read(bytes, ctx);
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

// Most taps of one output sample: the kernel spans six input samples, widened by the scale.
std::size_t max_taps(std::uint32_t in, std::uint32_t out) {
  return static_cast<std::size_t>(6.0 * std::max(1.0, static_cast<double>(in) / out)) + 3;
}

// One row of the horizontal pass; the channel count fixed, so that the inner loop unrolls.
template <int C>
void horizontal(const std::uint8_t* in, const Taps& tx, std::uint32_t w, float* out) {
  for (std::uint32_t x = 0; x < w; ++x) {
    float acc[C] = {};
    const auto& wt = tx.weights[x];
    const std::uint8_t* p = in + std::size_t(tx.start[x]) * C;
    for (std::size_t k = 0; k < wt.size(); ++k, p += C) {
      for (int ch = 0; ch < C; ++ch) acc[ch] += wt[k] * p[ch];
    }
    for (int ch = 0; ch < C; ++ch) out[std::size_t{x} * C + ch] = acc[ch];
  }
}

// The horizontal pass runs row by row into a ring of as many rows as one output row reads,
// so the resize holds a few rows of floats, never a whole intermediate image.
Pixels resize(const Pixels& src, std::uint32_t w, std::uint32_t h) {
  const int c = src.channels;
  const Taps tx = taps(src.width, w), ty = taps(src.height, h);
  std::size_t window = 1;
  for (const auto& wt : ty.weights) window = std::max(window, wt.size());
  const std::size_t row_len = std::size_t{w} * c;
  std::vector<float> ring(window * row_len);
  std::vector<std::int64_t> held(window, -1);  // the input row in each slot
  const auto row = [&](std::size_t y) -> const float* {
    const std::size_t slot = y % window;
    float* out = &ring[slot * row_len];
    if (held[slot] == static_cast<std::int64_t>(y)) return out;
    const std::uint8_t* in = &src.data[y * src.width * c];
    if (c == 4) {
      horizontal<4>(in, tx, w, out);
    } else {
      horizontal<3>(in, tx, w, out);
    }
    held[slot] = static_cast<std::int64_t>(y);
    return out;
  };
  Pixels out{w, h, c, std::vector<std::uint8_t>(std::size_t{w} * h * c)};
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const auto& wt = ty.weights[y];
    for (std::size_t k = 0; k < wt.size(); ++k) {
      const float* p = row(static_cast<std::size_t>(ty.start[y]) + k);
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += wt[k] * p[i];
    }
    std::uint8_t* o = &out.data[std::size_t{y} * row_len];
    for (std::size_t i = 0; i < row_len; ++i) o[i] = clamp8(acc[i]);
  }
  return out;
}

// The size an image is shrunk to so that its longer side is at most `edge`; itself if it fits.
Dims target(std::uint32_t w, std::uint32_t h, std::uint32_t edge) {
  if (std::max(w, h) <= edge) return {w, h};
  const double s = static_cast<double>(edge) / std::max(w, h);
  const auto tw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * s)));
  const auto th = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * s)));
  return {std::min(tw, edge), std::min(th, edge)};
}

// Everything after the decode: the resize's taps, ring and result, and the encoder's output,
// which may grow to twice the raw size before it is copied out.
std::uint64_t after_decode(const Need& n, std::uint32_t edge) {
  const Dims t = target(n.width, n.height, edge);
  const std::uint64_t raw = std::uint64_t{t.width} * t.height * n.channels;
  std::uint64_t bytes = 3 * raw + (1u << 20);
  if (t.width != n.width || t.height != n.height) {
    const std::uint64_t taps_x = max_taps(n.width, t.width), taps_y = max_taps(n.height, t.height);
    bytes += (taps_x * 4 + 64) * t.width + (taps_y * 4 + 64) * t.height;
    bytes += (taps_y + 1) * t.width * n.channels * 4 + taps_y * 8;
  }
  return bytes;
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

std::expected<PreparedImage, OpError> prepare(std::string bytes, Format format, const ImageLimits& limits,
                                              DecodeBudget& budget, const Halt& given_halt) {
  const Halt halt = given_halt ? given_halt : Halt([] { return false; });
  PreparedImage out;
  out.original_size = bytes.size();
  const bool small = bytes.size() <= limits.inline_max;
  DecodeBudget::Grant grant;
  const Admit admit = [&](const Need& n) -> std::expected<void, Fail> {
    const std::uint64_t total = n.pixels + n.internal + after_decode(n, limits.max_edge);
    if (total > limits.decode_max_alloc) return std::unexpected(Fail::Limit);
    auto g = reserve(budget, total, given_halt ? &given_halt : nullptr);
    if (!g) return std::unexpected(g.error());
    grant = std::move(*g);
    // A read that waited its turn may have been given up meanwhile.
    if (halt()) return std::unexpected(Fail::Stopped);
    return {};
  };
  auto decoded = decode(bytes, format, Ctx{limits, small, admit, halt, budget, given_halt ? &given_halt : nullptr});
  if (!decoded) {
    switch (decoded.error()) {
      case Fail::Limit: return std::unexpected(kLimit);
      case Fail::Busy: return std::unexpected(kBusy);
      case Fail::Stopped: return std::unexpected(kStopped);
      case Fail::Decode: break;
    }
    return std::unexpected(kDecode);
  }
  if (small) {
    out.bytes = std::move(bytes);
    out.mime_type = std::string(mime_type(format));
    out.width = decoded->width;
    out.height = decoded->height;
    return out;
  }
  Pixels px = std::move(*decoded);
  if (const Dims t = target(px.width, px.height, limits.max_edge); t.width != px.width || t.height != px.height) {
    if (halt()) return std::unexpected(kStopped);
    px = resize(px, t.width, t.height);
  }
  if (halt()) return std::unexpected(kStopped);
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
