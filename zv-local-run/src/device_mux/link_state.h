// The two device links by kind, and the state each link publishes for the rest of the helper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace device_mux {

enum class LinkKind : std::uint8_t { Interactive = 0, Bulk = 1 };

// The "class" word of the link's log lines.
constexpr std::string_view kind_word(LinkKind k) { return k == LinkKind::Interactive ? "interactive" : "bulk"; }

struct LinkState {
  enum class Kind : std::uint8_t {
    Idle,        // never tried since the mux started
    Off,         // not running: the mux stopped, or no address was handed out
    Connecting,  // an attempt is under way, or the link waits to reconnect
    Up,          // connected; the link holds its live session
    Fallback,    // the server asked us not to use the link for now (reason)
    Stopped,     // given up until the mux is installed again (reason)
  };
  Kind kind = Kind::Idle;
  std::string reason;  // Fallback: "unsupported", "not_admitted", "too_many_devices", "replaced"; Stopped: "unauthorized"

  static LinkState idle() { return {Kind::Idle, {}}; }
  static LinkState off() { return {Kind::Off, {}}; }
  static LinkState connecting() { return {Kind::Connecting, {}}; }
  static LinkState up() { return {Kind::Up, {}}; }
  static LinkState fallback(std::string r) { return {Kind::Fallback, std::move(r)}; }
  static LinkState stopped(std::string r) { return {Kind::Stopped, std::move(r)}; }
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

}  // namespace device_mux
