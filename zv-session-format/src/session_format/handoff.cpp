// gzip encoding and bounded decoding of session bundles through zlib.

#include "session_format/handoff.h"

#include <zlib.h>

#include <array>

namespace zv_session_format::handoff {

namespace {

// Turns a bundle's JSON into a compressed string and back, with both directions held to the same
// limit on the uncompressed size. Encoding checks the size first and compresses in one call;
// decoding inflates in rounds of 64 KiB so that the limit can cut it short, and parses only a
// complete stream. Each call owns its z_stream, and a zlib failure becomes an Error whose text is
// copied before the stream is ended.
constexpr int kGzipWindow = 15 + 16;  // deflate with the gzip wrapper

std::string zlib_text(const z_stream& z, int rc) {
  if (z.msg) return z.msg;
  return "zlib error " + std::to_string(rc);
}

}  // namespace

std::expected<std::string, Error> encode_package(const bundle::SessionBundle& b) {
  std::string json = b.to_json();
  if (json.size() > bundle::kInlineLimit) return std::unexpected(Error::too_large(json.size(), bundle::kInlineLimit));
  z_stream z{};
  int rc = deflateInit2(&z, 6, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(Error::invalid_package("compression failed: " + zlib_text(z, rc)));
  // deflateBound gives the worst case for this input and these settings, so the single Z_FINISH
  // call below has room to complete; any result but Z_STREAM_END is a failure.
  std::string out(deflateBound(&z, static_cast<uLong>(json.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(json.data());
  z.avail_in = static_cast<uInt>(json.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&z, Z_FINISH);
  std::string err = rc == Z_STREAM_END ? std::string() : zlib_text(z, rc);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (!err.empty()) return std::unexpected(Error::invalid_package("compression failed: " + err));
  return out;
}

std::expected<bundle::SessionBundle, Error> decode_package(std::string_view bytes) {
  z_stream z{};
  int rc = inflateInit2(&z, kGzipWindow);
  if (rc != Z_OK) return std::unexpected(Error::invalid_package("session bundle is not valid gzip: " + zlib_text(z, rc)));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string json;
  std::array<char, 65536> buf;
  std::string err;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    json.append(buf.data(), buf.size() - z.avail_out);
    // Tested after every round, so `json` passes the limit by at most one buffer, 65536 bytes.
    if (json.size() > bundle::kInlineLimit) break;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // The output buffer is free again each round, so Z_BUF_ERROR means the input ran out; empty
      // input ends here too.
      err = rc == Z_BUF_ERROR ? "unexpected end of stream" : zlib_text(z, rc);
      break;
    }
  }
  inflateEnd(&z);
  if (json.size() > bundle::kInlineLimit) return std::unexpected(Error::too_large(json.size(), bundle::kInlineLimit));
  if (!err.empty()) return std::unexpected(Error::invalid_package("session bundle is not valid gzip: " + err));
  auto b = bundle::SessionBundle::from_json(json);
  if (!b) return std::unexpected(Error::invalid_package("session bundle JSON is invalid: " + b.error()));
  return std::move(*b);
}

}  // namespace zv_session_format::handoff
