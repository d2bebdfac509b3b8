// SHA-256 of bytes, whole or streamed, written as lower-case hexadecimal.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace zv_sync {

// Streaming SHA-256: feed blocks with update, then take the digest once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The 64 lower-case hex digits; the hasher is spent afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zv_sync
