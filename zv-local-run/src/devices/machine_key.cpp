// The per-user hardware key and the process's one machine UUID.

#include "devices/machine_key.h"

#include <openssl/evp.h>

#include "platform/hardware.h"

namespace hardware {

std::string key(std::string_view machine_uuid, std::string_view user_id) {
  std::string text;
  text.reserve(machine_uuid.size() + 1 + user_id.size());
  text.append(machine_uuid).append(":").append(user_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

const std::optional<std::string>& process_machine_uuid() {
  static const std::optional<std::string> uuid = machine_uuid();  // thread-safe, made once
  return uuid;
}

}  // namespace hardware
