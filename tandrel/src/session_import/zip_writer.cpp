// The share package's ZIP layout, written to the byte; zlib provides deflate and CRC-32.

#include "session_import/zip_writer.h"

#include <zlib.h>

#include <cstdint>
#include <limits>

namespace session_import {

namespace {

// Builds a whole ZIP archive in memory, in one pass over the entries. Each entry is compressed
// first, so its CRC and sizes are known when its local header is written. The same values go into
// a second buffer, the central directory, which is appended after the last entry and followed by
// the end record. A size, offset or count too big for its field fails the whole call, and no
// partial archive is returned.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = 0x0314;  // Unix, 2.0
constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kDeflate = 8;
// Month and day count from 1 in this packed date: 0x0021 is year 0 (1980), month 1, day 1, while
// plain 0 would name no valid day.
constexpr std::uint16_t kDate1980 = 0x0021;
// The Unix mode sits in the upper 16 bits: 0x81A4 is octal 100644.
constexpr std::uint32_t kRegularFile0644 = 0x81A40000;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Lowest byte first on any host: 0x04034B50 comes out as 50 4B 03 04, "PK" and two more bytes.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool fits32(std::uint64_t v) { return v <= std::numeric_limits<std::uint32_t>::max(); }

// One raw deflate stream at level 6, or zlib's error text.
std::expected<std::string, std::string> deflate_raw(std::string_view in) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer, which ZIP readers do not expect.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(std::string("deflate: ") + (z.msg ? z.msg : "initialisation failed"));
  }
  std::string out;
  // Room for the worst case lets a single Z_FINISH call complete the stream.
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // The cast loses nothing, as write_zip refuses longer entries before calling.
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  std::string msg = z.msg ? z.msg : "stream error";
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected("deflate: " + msg);
  out.resize(produced);
  return out;
}

}  // namespace

std::expected<std::string, std::string> write_zip(const std::vector<ZipEntry>& entries) {
  const std::string too_large = "session package is too large";
  std::string archive;
  std::string central;
  for (const ZipEntry& e : entries) {
    // deflate and CRC-32 take 32-bit lengths: anything past that is beyond the format anyway.
    if (!fits32(e.bytes.size()) || e.name.size() > 0xFFFF) return std::unexpected(too_large);
    auto packed = deflate_raw(e.bytes);
    if (!packed) return std::unexpected(packed.error());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.bytes.data()), static_cast<uInt>(e.bytes.size())));
    if (!fits32(packed->size()) || !fits32(archive.size())) return std::unexpected(too_large);
    // Taken before the header is appended, so it points at this entry's signature; the first entry
    // gets 0.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    const auto csize = static_cast<std::uint32_t>(packed->size());
    const auto usize = static_cast<std::uint32_t>(e.bytes.size());
    const auto nlen = static_cast<std::uint16_t>(e.name.size());

    put32(archive, 0x04034B50);
    put16(archive, kVersionNeeded);
    put16(archive, kFlagUtf8Name);
    put16(archive, kDeflate);
    put16(archive, 0);
    put16(archive, kDate1980);
    put32(archive, crc);
    put32(archive, csize);
    put32(archive, usize);
    put16(archive, nlen);
    put16(archive, 0);
    archive += e.name;
    archive += *packed;

    put32(central, 0x02014B50);
    put16(central, kVersionMadeBy);
    put16(central, kVersionNeeded);
    put16(central, kFlagUtf8Name);
    put16(central, kDeflate);
    put16(central, 0);
    put16(central, kDate1980);
    put32(central, crc);
    put32(central, csize);
    put32(central, usize);
    put16(central, nlen);
    put16(central, 0);  // extra field
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, kRegularFile0644);
    put32(central, offset);
    central += e.name;
  }
  if (!fits32(central.size()) || !fits32(archive.size()) || entries.size() > 0xFFFF) {
    return std::unexpected(too_large);
  }
  // Must be read before the directory is appended. With no entries, both values are 0 and the
  // archive is just the 22-byte end record.
  const auto cd_offset = static_cast<std::uint32_t>(archive.size());
  const auto cd_size = static_cast<std::uint32_t>(central.size());
  const auto count = static_cast<std::uint16_t>(entries.size());
  archive += central;
  put32(archive, 0x06054B50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, count);
  put16(archive, count);
  put32(archive, cd_size);
  put32(archive, cd_offset);
  put16(archive, 0);
  return archive;
}

}  // namespace session_import
