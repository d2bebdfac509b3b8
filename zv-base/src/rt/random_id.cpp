// Random ids from OpenSSL's generator, with the standard library's as the fallback.

#include "rt/random_id.h"

#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <random>

#include "encoding/hex_lower.h"

namespace random_id {

std::string uuid_hex() {
  std::array<unsigned char, 16> b{};
  // Any result but 1 means the bytes cannot be used, so all 16 are drawn again from the fallback.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The top four bits become the version, 4: 0xff turns into 0x4f. Below, the top two become
  // binary 10: 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

double rand01() {
  static std::mutex m;
  // Seeded once, then shared by all threads; each draw changes its state, hence the lock.
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace random_id
