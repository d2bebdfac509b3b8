// Writers and the reader of file channel frames.

#include "sync_engine/frames.h"

#include "json/parse.h"
#include "json/write.h"

namespace sync_engine {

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
  json::write_string(id, frame);
  frame += ",\"offset\":";
  frame += std::to_string(offset);
  frame += '}';
  const auto n = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>((n >> 16) & 0xff);
  frame[2] = static_cast<char>((n >> 8) & 0xff);
  frame[3] = static_cast<char>(n & 0xff);
}

std::string encode_chunk(std::string_view id, std::uint64_t offset, std::string_view content) {
  std::string out;
  chunk_prefix(out, id, offset);
  out.append(content);
  return out;
}

std::expected<Chunk, std::string> decode_chunk(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected("short data frame");
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(frame[i])); };
  const std::uint32_t h = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  if (h > kMaxHeaderBytes || frame.size() - 4 < h) return std::unexpected("bad data frame header length");
  auto header = json::parse(frame.substr(4, h));
  if (!header) return std::unexpected("bad data frame header");
  const json::Object* o = header->is_object() ? &header->as_object() : nullptr;
  const json::Value* id = o ? o->find("id") : nullptr;
  if (!id || !id->is_string()) return std::unexpected("data frame without id");
  const json::Value* offset = o->find("offset");
  if (!offset || !offset->is_u64()) return std::unexpected("data frame without offset");
  return Chunk{id->as_string(), offset->as_u64(), frame.substr(4 + h)};
}

json::Value pong_for(const json::Value& ping) {
  json::Object pong;
  pong.push_back("type", "pong");
  const json::Value* t = ping.find("t");
  pong.push_back("t", t ? *t : json::Value());
  return json::Value(std::move(pong));
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace sync_engine
