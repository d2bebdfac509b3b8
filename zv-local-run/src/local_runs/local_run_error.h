// The one error of registering and driving local runs, how a refused server answer reads into
// it, and its conversion from a device-registry failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/value.h"
#include "zorvick/errors.h"

namespace devices {
class DevError;
}

namespace local_runs {

class LocalRunError {
 public:
  struct StaleEpoch {
    std::optional<std::int64_t> current_control_epoch;
  };
  struct InvalidArgument {};
  struct DeviceCode {
    std::string code;
  };
  struct LocalStore {
    std::string text;
  };

  LocalRunError(zorvick::ZvError e) : v_(std::move(e)) {}
  static LocalRunError stale_epoch(std::optional<std::int64_t> current) { return LocalRunError(StaleEpoch{current}); }
  static LocalRunError invalid_argument() { return LocalRunError(InvalidArgument{}); }
  static LocalRunError device_code(std::string code) { return LocalRunError(DeviceCode{std::move(code)}); }
  static LocalRunError local_store(std::string text) { return LocalRunError(LocalStore{std::move(text)}); }
  // A refusal keeps its status, code and details; any other failure keeps only its code.
  static LocalRunError from_dev(const devices::DevError& e);

  std::string code() const;
  std::string message() const;
  std::optional<json::Value> details() const;
  bool is_stale_epoch() const { return std::holds_alternative<StaleEpoch>(v_); }
  std::optional<std::int64_t> current_control_epoch() const;

 private:
  template <class T>
  explicit LocalRunError(T v) : v_(std::move(v)) {}
  std::variant<zorvick::ZvError, StaleEpoch, InvalidArgument, DeviceCode, LocalStore> v_;
};

// The member as a signed 64-bit integer, when it is an integer in that range.
std::optional<std::int64_t> signed_of(const json::Value* v);

// A refused answer: "STALE_EPOCH" with the server's current epoch, else the refusal with the
// body's own "code" ("UNKNOWN" when it is no text) and its details.
LocalRunError map_error(std::uint16_t status, const json::Value& body);

}  // namespace local_runs
