// Writers and the reader of file channel frames.

#include "sync_engine/frames.h"

#include <unistd.h>

#include <cerrno>

#include "json/members.h"
#include "json/parse.h"
#include "json/write.h"
#include "rt/string_read_buffer.h"
#include "sync_engine/local_entry.h"
#include "sync_engine/mode_value.h"

namespace sync_engine {

// Turns the channel's messages into text or bytes and back: JSON for the hello, the answers and
// the pong, and a length, a JSON header and raw content for file data. encode_chunk and read_chunk
// both start with chunk_prefix, so what they build has the layout that decode_chunk takes apart.
// Nothing is kept between calls; buffers and descriptors belong to the caller.
std::string hello_frame(std::string_view device_id, std::string_view sync_folder_id,
                        const filter_rules::FilterHello& filter, std::span<const std::string> user_excludes,
                        bool initial_upload, const std::optional<std::string>& cursor) {
  json::Object o;
  o.push_back("type", "hello");
  o.push_back("protocol", "zv-sync/1");
  o.push_back("device_id", std::string(device_id));
  o.push_back("sync_folder_id", std::string(sync_folder_id));
  filter.apply(o);
  if (!user_excludes.empty()) {
    json::Array a;
    for (const auto& e : user_excludes) a.emplace_back(e);
    o.push_back("user_excludes", std::move(a));
  }
  if (initial_upload) o.push_back("initial_upload", true);
  if (cursor) o.push_back("cursor", *cursor);
  return json::to_string(json::Value(std::move(o)));
}

void chunk_prefix(std::string& frame, std::string_view id, std::uint64_t offset) {
  // The header's length goes in front once the header is written.
  frame.assign(4, '\0');
  frame += "{\"id\":";
  // The JSON writer supplies the quotes around the id, which the literals here leave out.
  json::write_string(id, frame);
  frame += ",\"offset\":";
  frame += std::to_string(offset);
  frame += '}';
  // The four reserved bytes are not counted: {"id":"a","offset":0} has 21 bytes, so the length is
  // written as 00 00 00 15.
  const auto n = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
}

std::expected<std::size_t, std::error_code> read_chunk(int fd, std::string& frame, std::string_view id,
                                                       std::uint64_t at, std::size_t want) {
  chunk_prefix(frame, id, at);
  const std::size_t head = frame.size();
  // Room for the content, left unwritten: the reads fill it.
  rt::resize_for_read(frame, head + want);
  std::size_t got = 0;
  while (got < want) {
    // Reads at an explicit position, so the descriptor's own offset is neither used nor moved; a
    // short read just goes round the loop again.
    const ssize_t n = ::pread(fd, frame.data() + head + got, want - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the room that was not filled: with 100 bytes wanted and 40 left in the file, the
  // frame ends 40 bytes after its header.
  frame.resize(head + got);
  return got;
}

std::string encode_chunk(std::string_view id, std::uint64_t offset, std::string_view content) {
  std::string out;
  chunk_prefix(out, id, offset);
  out.append(content);
  return out;
}

std::expected<Chunk, std::string> decode_chunk(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected("short data frame");
  // Goes through unsigned char because a plain char may be signed: 0x80 would then widen to
  // 0xffffff80 and spoil the other bytes.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
  const std::uint32_t h = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The subtraction cannot wrap, as frames under four bytes are already refused.
  if (h > kMaxHeaderBytes || frame.size() - 4 < h) return std::unexpected("bad data frame header length");
  auto header = json::parse(frame.substr(4, h));
  if (!header) return std::unexpected("bad data frame header");
  const std::string* id = json::string_member(*header, "id");
  if (!id) return std::unexpected("data frame without id");
  const std::optional<std::uint64_t> offset = json::u64_member(*header, "offset");
  if (!offset) return std::unexpected("data frame without offset");
  // The id is copied but the content is not, so the frame must outlive the chunk's use.
  return Chunk{*id, *offset, frame.substr(4 + h)};
}

json::Value answer_frame(std::string_view id, const std::optional<std::string>& code,
                         const std::optional<std::string>& current) {
  json::Object o;
  o.push_back("type", code ? "reject" : "ack");
  o.push_back("id", std::string(id));
  if (code) {
    o.push_back("code", *code);
    if (current) o.push_back("current_sha256", *current);
  }
  return json::Value(std::move(o));
}

std::optional<ManifestEntry> manifest_entry(const json::Value& entry) {
  const std::string* path = json::string_member(entry, "path");
  if (!path) return std::nullopt;
  ManifestEntry e{*path, json::string_or(entry, "kind", "file"), {}, json::u64_member(entry, "size").value_or(0), {}};
  // A directory has no content to hash; the marker takes the digest's place, so both kinds compare
  // through one field.
  e.digest = e.kind == "dir" ? std::string(kDirMarker) : json::string_or(entry, "sha256");
  if (const json::Value* m = entry.as_object().find("mode")) e.mode = mode_value(*m);
  return e;
}

json::Value pong_for(const json::Value& ping) {
  json::Object pong;
  pong.push_back("type", "pong");
  const json::Value* t = ping.find("t");
  pong.push_back("t", t ? *t : json::Value());
  return json::Value(std::move(pong));
}

bool valid_header_value(std::string_view value) {
  // Taken as unsigned, since bytes from 0x80 on could otherwise be negative and fail the test as
  // control characters. Carriage return and line feed are refused, as they would end the header
  // line.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace sync_engine
