// Machine key derivation from the systemd machine id.

#include "platform/hardware.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sstream>

#include "posix/whole_file.h"

namespace hardware {

namespace {

// Fixed for this program: changing it changes every computer's key.
constexpr unsigned char kAppId[16] = {0x7a, 0x76, 0x2d, 0x74, 0x61, 0x6e, 0x64, 0x72,
                                      0x65, 0x6c, 0x2d, 0x68, 0x77, 0x2d, 0x69, 0x64};

// Takes both letter cases, and the -1 can't be mistaken for a digit since real values run from 0
// to 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> uuid_from_machine_id(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // This check must come before the loop, which reads up to text[31] without testing bounds.
  if (text.size() != 32) return std::nullopt;
  unsigned char id[16];
  for (int i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "7f" gives 7 * 16 + 15 = 127.
    id[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The machine id is the HMAC key and kAppId the message. SHA-256 yields 32 bytes, of which the
  // first 16 become the UUID.
  if (!HMAC(EVP_sha256(), id, sizeof id, kAppId, sizeof kAppId, mac, &len) || len < 16) {
    return std::nullopt;
  }
  // The two masks keep the low bits and overwrite the rest: 0xAB in byte 6 becomes 0x4B, and 0xFF
  // in byte 8 becomes 0xBF.
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0F) | 0x40);  // version 4
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", mac[i]);
  }
  return out;
}

std::optional<std::string> machine_uuid() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = posix::read_whole(path);
    if (!text) continue;
    // A file that can be read but holds no usable id also falls through to the next path.
    if (auto id = uuid_from_machine_id(*text)) return id;
  }
  return std::nullopt;
}

}  // namespace hardware
