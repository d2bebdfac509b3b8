// The per-user hardware key and the process's one machine UUID.

#include "devices/machine_key.h"

#include <openssl/evp.h>

#include "encoding/hex_lower.h"
#include "platform/hardware.h"

namespace hardware {

std::string key(std::string_view machine_uuid, std::string_view user_id) {
  std::string text;
  text.reserve(machine_uuid.size() + 1 + user_id.size());
  text.append(machine_uuid).append(":").append(user_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

const std::optional<std::string>& process_machine_uuid() {
  static const std::optional<std::string> uuid = machine_uuid();  // thread-safe, made once
  return uuid;
}

}  // namespace hardware
