// The server client's one error type, and the functions that make errors out of what the
// server or the network returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.h"

namespace net {
struct HttpError;
}

namespace zorvick {

class ZvError {
 public:
  enum class Kind { NotConfigured, DevIdentityOff, NotSignedIn, Network, Refused, UnexpectedResponse };

  static ZvError not_configured() { return ZvError(Kind::NotConfigured); }
  static ZvError dev_identity_off() { return ZvError(Kind::DevIdentityOff); }
  static ZvError not_signed_in() { return ZvError(Kind::NotSignedIn); }
  static ZvError unexpected_response() { return ZvError(Kind::UnexpectedResponse); }
  static ZvError network(std::string text);
  // `details`, when given, is an object with at least one member.
  static ZvError refused(std::uint16_t status, std::string code, std::optional<json::Value> details);

  Kind kind() const { return kind_; }
  // "NOT_CONFIGURED", "SIGNED_OUT", "NETWORK", "UNKNOWN", …; a refusal's own code as stored.
  std::string code() const;
  // The display text: "not signed in", "network: {}", "zorvick refused ({}): {}", …
  std::string message() const;
  // A refusal's details; nothing for every other kind.
  std::optional<json::Value> details() const;
  std::uint16_t status() const { return status_; }  // refusals only; 0 otherwise
  const std::string& network_text() const { return text_; }

 private:
  explicit ZvError(Kind k) : kind_(k) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::string text_;  // network text or refusal code
  std::optional<json::Value> details_;
};

// A refusal from an answer outside 200..299 and its JSON body (null when empty or not JSON):
// the code from "code", else "error"."code", else "UNKNOWN".
ZvError refused(std::uint16_t status, const json::Value& body);

// "details" when it is a non-empty object; else "error"."details" under the same rule — unless
// the top-level "details" is an object at all, which decides alone.
std::optional<json::Value> error_details(const json::Value& body);

// A short word for a transport failure ("dns", "proxy", "tls", "connect_timeout", "timeout",
// "connect_refused", "reset", "connect", "body", "request"), followed by " io={}" with the
// category of the first operating-system error among its causes.
std::string net_kind(const net::HttpError& e);

}  // namespace zorvick
