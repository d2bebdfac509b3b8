// Image reads: the signature test, the limits on what is read, and sending the chunks with the
// JSON description. Decoding, resizing and re-encoding are in image_codecs.cpp.
#include "local_exec/fileops/read_image.h"

#include <unistd.h>

#include <cerrno>

#include "digest/sha256.h"
#include "json/object_builder.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/fileops/archive.h"
#include "local_exec/fileops/op_args.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace read_image {

// Each test checks the length first, so a short or empty head matches nothing. WebP needs 12
// bytes: "RIFF" alone also starts other kinds of file, and bytes 4 to 7 hold a length that varies.
std::optional<Format> sniff(std::string_view h) {
  if (h.size() >= 8 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (h.size() >= 3 && h.substr(0, 3) == "\xFF\xD8\xFF") return Format::Jpeg;
  if (h.size() >= 6 && (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a")) return Format::Gif;
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return Format::Webp;
  return std::nullopt;
}

std::optional<Format> sniff_file(const posix::RegularFile& file) {
  char head[16];
  // Reading at offset 0 leaves the descriptor's position alone. Sixteen bytes cover the longest
  // signature, and a shorter file just gives fewer.
  const ssize_t n = ::pread(file.fd.get(), head, sizeof head, 0);
  if (n <= 0) return std::nullopt;
  return sniff(std::string_view(head, static_cast<std::size_t>(n)));
}

// Sends the chunks before the description is returned; without a sink only the description is
// made. "size" and "sha256" are those of the prepared bytes before base64, while "original_size"
// comes from prepare().
json::Value emit(const PreparedImage& image, const std::optional<local_exec::OutputSink>& sink) {
  if (sink) archive::send_base64_chunks(*sink, "image", image.bytes);
  return json::ObjectBuilder(8)
      .add("encoding", "base64")
      .add("mime_type", image.mime_type)
      .add("size", static_cast<std::uint64_t>(image.bytes.size()))
      .add("sha256", "sha256:" + zv_sync::sha256_hex(image.bytes))
      .add("width", image.width)
      .add("height", image.height)
      .add("resized", image.resized)
      .add("original_size", image.original_size)
      .take();
}

std::expected<json::Value, OpError> read_image(const posix::RegularFile& file, Format format,
                                               const std::optional<local_exec::OutputSink>& sink, const Halt& halt) {
  constexpr std::uint64_t kFileMax = 67'108'864;
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  auto too_large = [](std::uint64_t n) {
    return std::unexpected(OpError{"too_large", "图片文件 " + std::to_string(n) + " 字节，超过 64 MiB"});
  };
  // Refuses by the size recorded at opening, before anything is read. The file may have grown
  // since, so the read below is bounded as well.
  if (size > kFileMax) return too_large(size);
  // The read must start at the first byte, wherever earlier use of this descriptor left its
  // position.
  if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) {
    return std::unexpected(OpError{"internal", "读取图片失败（" + exec::io_kind(std::error_code(errno, std::generic_category())) + "）"});
  }
  auto bytes = posix::read_bounded(file, kFileMax);
  // Has to be tested before the general error below. The real size is not known here, so the
  // message gives the smallest one over the bound, 67,108,865 bytes.
  if (!bytes && bytes.error() == posix::too_large()) return too_large(kFileMax + 1);
  if (!bytes) return std::unexpected(OpError{"internal", "读取图片失败（" + exec::io_kind(bytes.error()) + "）"});
  // `bytes` is moved away and must not be used afterwards. A failure from prepare() is returned
  // unchanged, before emit() has sent any chunk.
  auto prepared = prepare(std::move(*bytes), format, ImageLimits{}, DecodeBudget::shared(), halt);
  if (!prepared) return std::unexpected(prepared.error());
  return emit(*prepared, sink);
}

}  // namespace read_image
