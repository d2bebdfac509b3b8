// The error of the device registry and its queries: an unreadable local folder, or a failure
// of the server client passed on unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "json/value.h"
#include "zorvick/errors.h"

namespace devices {

class DevError {
 public:
  struct Folder {
    std::string text;
  };

  DevError(zorvick::ZvError e) : v_(std::move(e)) {}  // every server-client error converts as it is
  static DevError folder(std::string text) { return DevError(Folder{std::move(text)}); }

  // "FOLDER_UNREADABLE", else the server client's code (a refusal's own code as sent).
  std::string code() const;
  // "folder: {}", else the server client's display text.
  std::string message() const;
  // A refusal's details object; nothing otherwise.
  std::optional<json::Value> details() const;

  // The wrapped server-client error, when this is one.
  const zorvick::ZvError* zv() const { return std::get_if<zorvick::ZvError>(&v_); }

 private:
  explicit DevError(Folder f) : v_(std::move(f)) {}
  std::variant<Folder, zorvick::ZvError> v_;
};

template <class T>
using DevResult = std::expected<T, DevError>;

}  // namespace devices
