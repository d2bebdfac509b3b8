// Image reads: the signature test, the limits on what is read, and sending the chunks with the
// JSON description. Decoding, resizing and re-encoding are in image_codecs.cpp.
#include "local_exec/fileops/read_image.h"

#include "digest/sha256.h"
#include "json/object_builder.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/fileops/archive.h"
#include "local_exec/fileops/op_args.h"
#include "posix/whole_file.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace read_image {

std::optional<Format> sniff(std::string_view h) {
  if (h.size() >= 8 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::Png;
  if (h.size() >= 3 && h.substr(0, 3) == "\xFF\xD8\xFF") return Format::Jpeg;
  if (h.size() >= 6 && (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a")) return Format::Gif;
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return Format::Webp;
  return std::nullopt;
}

std::optional<Format> sniff_file(const fs::path& path) {
  auto head = posix::read_whole(path, 16);
  if (!head) return std::nullopt;
  return sniff(*head);
}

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

std::expected<json::Value, OpError> read_image(const fs::path& path, Format format,
                                               const std::optional<local_exec::OutputSink>& sink) {
  constexpr std::uint64_t kFileMax = 67'108'864;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(OpError{"not_found", "文件不在（" + exec::io_kind(ec) + "）"});
  if (size > kFileMax) {
    return std::unexpected(OpError{"too_large", "图片文件 " + std::to_string(size) + " 字节，超过 64 MiB"});
  }
  auto bytes = posix::read_whole(path, static_cast<std::size_t>(size));
  if (!bytes) return std::unexpected(OpError{"internal", "读取图片失败（" + exec::io_kind(bytes.error()) + "）"});
  auto prepared = prepare(std::move(*bytes), format, ImageLimits{});
  if (!prepared) return std::unexpected(prepared.error());
  return emit(*prepared, sink);
}

}  // namespace read_image
