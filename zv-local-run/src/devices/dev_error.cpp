// Codes, texts and details of the device registry's error.

#include "devices/dev_error.h"

namespace devices {

std::string DevError::code() const {
  if (const auto* zv = this->zv()) return zv->code();
  return "FOLDER_UNREADABLE";
}

std::string DevError::message() const {
  if (const auto* zv = this->zv()) return zv->message();
  return "folder: " + std::get<Folder>(v_).text;
}

std::optional<json::Value> DevError::details() const {
  if (const auto* zv = this->zv()) return zv->details();
  return std::nullopt;
}

}  // namespace devices
