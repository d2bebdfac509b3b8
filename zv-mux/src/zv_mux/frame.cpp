// Encoding and decoding of zv-mux frames, the CLOSE payload and message reassembly.

#include "zv_mux/frame.h"

#include <algorithm>
#include <cstring>

#include "json/record.h"
#include "json/write.h"

namespace zv_mux {

namespace {

// The caller must provide room for kHeaderSize bytes. All eight are written, the reserved pair
// included, because encode() passes a buffer whose contents are not initialised. Shifting makes
// the id's byte order independent of the host: 0x01020304 goes out as 01 02 03 04.
void put_header(char* p, std::uint32_t id, std::uint8_t type, std::uint8_t flags) {
  p[0] = static_cast<char>((id >> 24) & 0xff);
  p[1] = static_cast<char>((id >> 16) & 0xff);
  p[2] = static_cast<char>((id >> 8) & 0xff);
  p[3] = static_cast<char>(id & 0xff);
  p[4] = static_cast<char>(type);
  p[5] = static_cast<char>(flags);
  p[6] = 0;
  p[7] = 0;
}

// The parsing side of MuxClose: read() fills this record and moves its fields across. to_json()
// writes its keys by hand, so a new field has to be added in all three places.
struct CloseRecord {
  std::uint16_t code = 0;
  std::string reason;

  friend auto json_record(json::tag<CloseRecord>) {
    return json::record("MuxClose", json::defaulted("code", &CloseRecord::code),
                        json::defaulted("reason", &CloseRecord::reason));
  }
};

}  // namespace

std::string Frame::encode(std::uint32_t stream_id, FrameType type, std::uint8_t flags,
                          std::string_view payload) {
  std::string out;
  const std::size_t size = kHeaderSize + payload.size();
  // The size is returned from our own count: g++ 12 hands the operation the new capacity.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    put_header(p, stream_id, static_cast<std::uint8_t>(type), flags);
    // An empty view may hold a null data pointer, which memcpy must not be given even for a length
    // of zero.
    if (!payload.empty()) std::memcpy(p + kHeaderSize, payload.data(), payload.size());
    return size;
  });
  return out;
}

std::string Frame::encode() const {
  // The cast keeps a type number outside the enumerators intact, since the enum's underlying type
  // is the same eight bits.
  return encode(stream_id, static_cast<FrameType>(type), flags, payload);
}

std::optional<Frame> Frame::decode(std::string_view m) {
  if (m.size() < kHeaderSize) return std::nullopt;
  Frame f;
  // Going through unsigned char matters where char is signed: a 0xff byte would otherwise widen to
  // 0xffffffff and overwrite the other bytes of the id.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m[i])); };
  f.stream_id = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  f.type = static_cast<std::uint8_t>(b(4));
  f.flags = static_cast<std::uint8_t>(b(5));
  f.payload.assign(m.substr(kHeaderSize));
  return f;
}

std::optional<Frame> Frame::decode(std::string&& m) {
  if (m.size() < kHeaderSize) return std::nullopt;
  Frame f;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(m[i])); };
  f.stream_id = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  f.type = static_cast<std::uint8_t>(b(4));
  f.flags = static_cast<std::uint8_t>(b(5));
  // The fields must be read before this, as erasing shifts the payload down over the header.
  m.erase(0, kHeaderSize);
  f.payload = std::move(m);
  return f;
}

std::optional<Frame> Frame::decode_header(std::string_view m) {
  if (m.size() < kHeaderSize) return std::nullopt;
  // The view is cut to the header first, so the copying overload has no payload bytes to copy.
  return decode(m.substr(0, kHeaderSize));
}

std::string Frame::header(std::uint32_t stream_id, FrameType type, std::uint8_t flags) {
  std::string out(kHeaderSize, '\0');
  put_header(out.data(), stream_id, static_cast<std::uint8_t>(type), flags);
  return out;
}

Frame Frame::close(std::uint32_t stream_id, std::uint16_t code, std::string_view reason) {
  Frame f;
  f.stream_id = stream_id;
  f.type = static_cast<std::uint8_t>(FrameType::Close);
  f.payload = MuxClose{code, std::string(reason)}.to_json();
  return f;
}

Frame Frame::window(std::uint32_t stream_id, std::uint32_t credit) {
  Frame f;
  f.stream_id = stream_id;
  f.type = static_cast<std::uint8_t>(FrameType::Window);
  // Shared::on_frame reads these four bytes back in the same order; a credit of 65536 is 00 01 00
  // 00.
  f.payload = {static_cast<char>((credit >> 24) & 0xff), static_cast<char>((credit >> 16) & 0xff),
               static_cast<char>((credit >> 8) & 0xff), static_cast<char>(credit & 0xff)};
  return f;
}

std::string MuxClose::to_json() const {
  std::string out = "{\"code\":" + std::to_string(code);
  if (!reason.empty()) {
    out += ",\"reason\":";
    json::write_string(reason, out);
  }
  out += '}';
  return out;
}

std::expected<MuxClose, std::string> MuxClose::read(std::string_view text) {
  // Absent keys keep the record's defaults, so a missing code comes back as 0, which
  // Shared::on_close turns into 1000.
  auto r = json::read_text<CloseRecord>(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return MuxClose{r->code, std::move(r->reason)};
}

Reassembler::Result Reassembler::push(std::uint8_t flags, std::string message, std::size_t at, Complete& out) {
  if (!started_) {
    started_ = true;
    // Only the first fragment decides between text and binary; the flag on later ones is ignored.
    text_ = (flags & kFlagText) != 0;
  }
  const std::size_t n = message.size() - std::min(at, message.size());
  // A message of exactly the limit passes: with a limit of 10 and 6 bytes held, 4 more fit and 5
  // are refused.
  if (size_ + n > limit_) {
    // Swapping with a temporary gives back the vector's storage along with the fragments, and the
    // resets let the next fragment begin a new message.
    std::vector<Part>().swap(parts_);
    size_ = 0;
    started_ = false;
    return Result::TooBig;
  }
  size_ += n;
  parts_.push_back(Part{std::move(message), at});
  if (flags & kFlagMore) return Result::More;
  started_ = false;
  out.text = text_;
  if (parts_.size() == 1) {
    // A message in one fragment keeps the fragment's buffer.
    Part& p = parts_.front();
    if (p.at > 0) p.bytes.erase(0, p.at);
    out.bytes = std::move(p.bytes);
  } else {
    out.bytes.clear();
    // size_ was summed with the same length formula as the loop uses, so the copies fill the
    // buffer exactly. Two frames of 13 and 11 bytes, each with at = 8, give 5 + 3 = 8.
    out.bytes.resize_and_overwrite(size_, [this, total = size_](char* dst, std::size_t) {
      for (const Part& p : parts_) {
        std::size_t len = p.bytes.size() - std::min(p.at, p.bytes.size());
        if (len > 0) std::memcpy(dst, p.bytes.data() + p.at, len);
        dst += len;
      }
      return total;
    });
  }
  // The parts are spent or moved from by now; clearing keeps the vector's capacity for the next
  // message.
  parts_.clear();
  size_ = 0;
  return Result::Complete;
}

}  // namespace zv_mux
