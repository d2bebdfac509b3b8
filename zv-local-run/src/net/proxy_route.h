// Which way a connection goes: straight to its target or through the proxy that the
// environment (or the system settings) names. Every HTTP request and WebSocket asks here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proxy {

enum class Scheme { Http, Https, Socks5, Socks5h };

// "http", "https", "socks5" or "socks5h".
std::string_view scheme_word(Scheme s);

struct Credentials {
  std::string user;
  std::string password;  // may be empty
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// One proxy decision for one target; no Route means a direct connection.
struct Route {
  Scheme scheme = Scheme::Http;
  std::string host;  // without IPv6 brackets
  std::uint16_t port = 0;
  std::optional<Credentials> credentials;

  // The proxy as a URL (credentials percent-encoded), or nothing when it cannot be written.
  std::optional<std::string> url() const;
  // "Basic {base64(user:password)}" for Proxy-Authorization, or nothing without credentials.
  std::optional<std::string> basic_auth() const;
  // "scheme://***@host:port" for logs: credentials never appear.
  std::string redacted() const;

  friend bool operator==(const Route&, const Route&) = default;
};

// "host:port", or "[host]:port" when the host holds a ":".
std::string authority(std::string_view host, std::uint16_t port);

// A proxy text with its user-info replaced by "***" (for the settings description).
std::string redact_url(std::string_view text);

// What the operating system's proxy settings say. This program reads none on Linux, where
// system_proxies() always gives nothing; tests build one by hand.
struct SystemProxies {
  std::vector<std::string> exceptions;
  std::optional<std::string> http;
  std::optional<std::string> https;
  std::optional<std::string> socks;
};
std::optional<SystemProxies> system_proxies();

// Looks up an environment variable; nothing when unset (or not UTF-8).
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
Lookup process_env();

// The upper-case variable if it holds more than blanks, else the lower-case one; trimmed.
std::string env_pair(const Lookup& lookup, std::string_view upper, std::string_view lower);

// The proxy settings in force. Immutable once built; shared freely.
class Resolver {
 public:
  // Reads the environment through `lookup`; when no proxy variable is set and `allow_system`
  // holds, the system settings are read instead.
  static Resolver from_vars(const Lookup& lookup, bool allow_system);
  // As from_vars, with the system settings given (nothing: none).
  static Resolver from_sources(const Lookup& lookup, const std::optional<SystemProxies>& system);

  // The route for a full target address ("wss://host/path", "https://host/v1/me").
  std::optional<Route> route(std::string_view url) const;

  const std::string& description() const { return description_; }

  struct ProxyUrl {
    std::string scheme;  // lower case
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<Credentials> credentials;
  };
  struct NoProxyEntry {
    bool is_ip = false;
    std::string name;            // name entries, as written
    std::uint8_t addr[16] = {};  // IP entries: the address (v4 in the first 4 bytes)
    bool v6 = false;
    unsigned prefix = 0;
  };

 private:
  std::string description_;
  bool has_matcher_ = false;
  std::optional<ProxyUrl> http_;
  std::optional<ProxyUrl> https_;
  std::vector<NoProxyEntry> no_proxy_;
};

// The process-wide settings, rebuilt when five seconds old. Each change of the description is
// logged once as "proxy settings: {}".
std::shared_ptr<const Resolver> current();

// The cache behind current(), with its sources and clock given (lets tests drive it).
class ResolverCache {
 public:
  using Build = std::function<Resolver()>;
  explicit ResolverCache(Build build) : build_(std::move(build)) {}
  std::shared_ptr<const Resolver> get(std::chrono::steady_clock::time_point now);

 private:
  Build build_;
  std::mutex m_;
  std::shared_ptr<const Resolver> cached_;
  std::chrono::steady_clock::time_point built_at_;
};

}  // namespace proxy
