// Default options of the device multiplexer and the per-process helper instance id.

#include "device_mux/mux_options.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace device_mux {

namespace {

std::string make_instance_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The id only tells helper runs apart; a weaker source is acceptable in this rare case.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "hi_";
  for (unsigned char x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 0x0f]);
  }
  return out;
}

}  // namespace

const std::string& helper_instance_id() {
  static const std::string id = make_instance_id();
  return id;
}

MuxOptions MuxOptions::defaults() {
  MuxOptions o;
  o.instance_id = helper_instance_id();
  return o;
}

}  // namespace device_mux
