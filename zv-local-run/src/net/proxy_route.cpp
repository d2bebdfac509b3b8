// Proxy settings from the environment, the no-proxy list, and the route of one target.

#include "net/proxy_route.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "encoding/base64.h"
#include "logging/log.h"
#include "unicode/text.h"

namespace proxy {

namespace {

// Builds proxy settings from environment variables or given system settings, and decides from them
// how each target is reached. from_sources picks the proxy texts, parses them and splits the
// no-proxy list into address and name entries; route then tests loopback hosts and that list
// before it chooses a proxy by the target's scheme. A Resolver does not change once built:
// current() hands out a shared snapshot from ResolverCache, so a caller may keep using an old one
// while a newer one replaces it.
constexpr std::string_view kTarget = "proxy";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are what make b[i] valid in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim_ws(std::string_view s) {
  return unicode::is_utf8(s) ? unicode::trim(s) : s;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IPv4 or IPv6 address in network byte order; false when the text is neither.
bool parse_ip(std::string_view text, std::uint8_t out[16], bool* v6) {
  // inet_pton needs a terminated string, which a string_view does not promise. For IPv4 it fills
  // just the first 4 bytes of out.
  std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) {
    *v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) {
    *v6 = true;
    return true;
  }
  return false;
}

bool prefix_matches(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  unsigned full = bits / 8;
  if (std::memcmp(a, b, full) != 0) return false;
  unsigned rest = bits % 8;
  // Returning here also keeps a 128-bit prefix from reading a[16], one byte past the address.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::optional<Resolver::NoProxyEntry> parse_no_proxy_piece(std::string_view piece) {
  Resolver::NoProxyEntry e;
  auto slash = piece.find('/');
  if (slash != std::string_view::npos) {
    std::string_view len = piece.substr(slash + 1);
    // Up to three digits keep std::stoul from throwing; the range test below then refuses a length
    // such as 999.
    if (parse_ip(piece.substr(0, slash), e.addr, &e.v6) && !len.empty() && len.size() <= 3 &&
        len.find_first_not_of("0123456789") == std::string_view::npos) {
      unsigned bits = static_cast<unsigned>(std::stoul(std::string(len)));
      if (bits <= (e.v6 ? 128u : 32u)) {
        e.is_ip = true;
        e.prefix = bits;
        return e;
      }
    }
  } else if (parse_ip(piece, e.addr, &e.v6)) {
    e.is_ip = true;
    e.prefix = e.v6 ? 128 : 32;
    return e;
  }
  e.name = std::string(piece);
  return e;
}

// A proxy text as a proxy URL, or nothing when it is unusable. Texts without "://" are http.
std::optional<Resolver::ProxyUrl> parse_proxy_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text)
                                                                 : std::string(text);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const auto& u = *parsed;
  Resolver::ProxyUrl p;
  p.scheme = lower_ascii(u.scheme());
  // The two socks4 schemes pass here although Route has no value for them; route() then logs a
  // warning and connects directly.
  static const char* kKnown[] = {"http", "https", "socks5", "socks5h", "socks4", "socks4a"};
  bool known = false;
  for (const char* k : kKnown) known = known || p.scheme == k;
  if (!known) return std::nullopt;
  p.host = std::string(strip_brackets(u.encoded_host()));
  if (p.host.empty()) return std::nullopt;
  if (u.has_port()) {
    std::string_view port = u.port();
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned long n = std::stoul(std::string(port));
    if (n > 65535) return std::nullopt;
    p.port = static_cast<std::uint16_t>(n);
  }
  if (u.has_userinfo()) {
    Credentials c;
    // The credentials are held percent-decoded, so "a%40b" becomes "a@b"; Route::url() encodes
    // them again.
    c.user = unicode::utf8_lossy(u.user());
    c.password = u.has_password() ? unicode::utf8_lossy(u.password()) : std::string();
    p.credentials = std::move(c);
  }
  return p;
}

}  // namespace

std::string_view scheme_word(Scheme s) {
  switch (s) {
    case Scheme::Http: return "http";
    case Scheme::Https: return "https";
    case Scheme::Socks5: return "socks5";
    case Scheme::Socks5h: return "socks5h";
  }
  return "http";
}

std::optional<std::string> Route::url() const {
  // An IPv6 host needs brackets here, or its colons would be mixed up with the one before the
  // port.
  std::string h = host.find(':') != std::string::npos && !host.starts_with('[')
                      ? "[" + host + "]"
                      : host;
  std::string text = fmt::format("{}://{}:{}", scheme_word(scheme), h, port);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  // Credentials are added after parsing so that the setters percent-encode them; an "@" or "/" in
  // a password would break the text if it were formatted in.
  if (credentials) {
    u.set_user(credentials->user);
    u.set_password(credentials->password);
  }
  return std::string(u.buffer());
}

std::optional<std::string> Route::basic_auth() const {
  if (!credentials) return std::nullopt;
  return "Basic " + base64_encode(credentials->user + ":" + credentials->password);
}

std::string Route::redacted() const {
  return fmt::format("{}://{}{}:{}", scheme_word(scheme), credentials ? "***@" : "", host, port);
}

// Expects an IPv6 host without brackets, as Route holds it: "::1" and 443 give "[::1]:443".
std::string authority(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string redact_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep != std::string_view::npos) {
    std::string_view rest = text.substr(sep + 3);
    auto at = rest.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return fmt::format("{}://***@{}", text.substr(0, sep), rest.substr(at + 1));
  }
  auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return fmt::format("***@{}", text.substr(at + 1));
}

std::optional<SystemProxies> system_proxies() {
  // Linux keeps no system-wide proxy store that this program could read reliably; the
  // environment is the only source here.
  return std::nullopt;
}

Lookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !unicode::is_utf8(v)) return std::nullopt;
    // The value is copied because a later change of the environment may invalidate the pointer
    // from getenv.
    return std::string(v);
  };
}

std::string env_pair(const Lookup& lookup, std::string_view upper, std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    if (auto v = lookup(name)) {
      std::string_view t = trim_ws(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

Resolver Resolver::from_vars(const Lookup& lookup, bool allow_system) {
  return from_sources(lookup, allow_system ? system_proxies() : std::nullopt);
}

Resolver Resolver::from_sources(const Lookup& lookup, const std::optional<SystemProxies>& system) {
  std::string all = env_pair(lookup, "ALL_PROXY", "all_proxy");
  std::string https = env_pair(lookup, "HTTPS_PROXY", "https_proxy");
  std::string http = env_pair(lookup, "HTTP_PROXY", "http_proxy");
  std::string no = env_pair(lookup, "NO_PROXY", "no_proxy");

  Resolver r;
  std::string https_text, http_text, no_text;
  // NO_PROXY alone does not make the environment the source. Once a proxy variable is set, the
  // system settings are ignored completely.
  if (!all.empty() || !https.empty() || !http.empty()) {
    https_text = !https.empty() ? https : all;
    http_text = !http.empty() ? http : all;
    no_text = no;
    r.description_ = fmt::format("source=env https={} http={} no_proxy={}", redact_url(https_text),
                                 redact_url(http_text), no_text);
  } else if (system) {
    https_text = system->https.value_or(system->socks.value_or(""));
    http_text = system->http.value_or(system->socks.value_or(""));
    if (!https_text.empty() || !http_text.empty()) {
      std::vector<std::string> entries;
      for (const std::string& raw : system->exceptions) {
        std::string_view e = trim_ws(raw);
        if (e.empty() || e.front() == '<') continue;
        // "*.corp.test" becomes ".corp.test", the leading-dot form that route() understands.
        if (e.front() == '*') e.remove_prefix(1);
        entries.emplace_back(e);
      }
      if (!no.empty()) entries.push_back(no);
      no_text = fmt::format("{}", fmt::join(entries, ","));
      r.description_ = fmt::format("source=system https={} http={} no_proxy={}",
                                   redact_url(https_text), redact_url(http_text), no_text);
    }
  }
  // An empty description means that no source named a proxy; has_matcher_ stays false and route()
  // answers direct at once.
  if (r.description_.empty()) {
    r.description_ = "source=none";
    return r;
  }
  r.has_matcher_ = true;
  r.https_ = parse_proxy_text(https_text);
  r.http_ = parse_proxy_text(http_text);
  std::string_view rest = no_text;
  while (true) {
    auto comma = rest.find(',');
    // Without a comma, substr takes all that remains, so the last piece is handled before the loop
    // ends.
    std::string_view piece = trim_ws(rest.substr(0, comma));
    // Empty pieces must be dropped, because route() calls front() on each name entry.
    if (!piece.empty()) {
      if (auto e = parse_no_proxy_piece(piece)) r.no_proxy_.push_back(std::move(*e));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return r;
}

std::optional<Route> Resolver::route(std::string_view url) const {
  if (!has_matcher_) return std::nullopt;
  std::string text;
  // WebSocket addresses are rewritten so that wss uses the https proxy and ws the http proxy.
  if (url.starts_with("wss://")) {
    text = "https://" + std::string(url.substr(6));
  } else if (url.starts_with("ws://")) {
    text = "http://" + std::string(url.substr(5));
  } else {
    text = std::string(url);
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(strip_brackets(parsed->encoded_host()));

  if (iequals(host, "localhost") || iends_with(host, ".localhost")) return std::nullopt;
  std::uint8_t addr[16] = {};
  bool v6 = false;
  bool is_ip = parse_ip(host, addr, &v6);
  if (is_ip && !v6 && addr[0] == 127) return std::nullopt;
  if (is_ip && v6) {
    static const std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(addr, kLoop, 16) == 0) return std::nullopt;
  }

  for (const NoProxyEntry& e : no_proxy_) {
    if (is_ip) {
      // The families must agree before the bits are compared, as an IPv4 entry fills only 4 of the
      // 16 bytes. Address targets are tested against address entries alone, so a name entry, even
      // "*", does not exempt them.
      if (e.is_ip && e.v6 == v6 && prefix_matches(e.addr, addr, e.prefix)) return std::nullopt;
      continue;
    }
    if (e.is_ip) continue;
    std::string_view d = e.name;
    if (d == "*" || iequals(d, host)) return std::nullopt;
    if (d.front() == '.' && iequals(d.substr(1), host)) return std::nullopt;
    // A suffix counts only at a label boundary: "corp.test" covers "a.corp.test", where host[11 -
    // 9 - 1] is ".", but not "mycorp.test", where it is "y".
    if (iends_with(host, d) &&
        (d.front() == '.' || (host.size() > d.size() && host[host.size() - d.size() - 1] == '.'))) {
      return std::nullopt;
    }
  }

  std::string target_scheme = lower_ascii(parsed->scheme());
  const std::optional<ProxyUrl>* proxy = target_scheme == "http"    ? &http_
                                         : target_scheme == "https" ? &https_
                                                                    : nullptr;
  if (!proxy || !proxy->has_value()) return std::nullopt;
  const ProxyUrl& p = **proxy;

  Route route;
  if (p.scheme == "http") {
    route.scheme = Scheme::Http;
  } else if (p.scheme == "https") {
    route.scheme = Scheme::Https;
  } else if (p.scheme == "socks5") {
    route.scheme = Scheme::Socks5;
  } else if (p.scheme == "socks5h") {
    route.scheme = Scheme::Socks5h;
  } else {
    logging::warn(kTarget, fmt::format("unsupported proxy scheme {}, connecting directly", p.scheme));
    return std::nullopt;
  }
  route.host = p.host;
  route.port = p.port.value_or(route.scheme == Scheme::Http    ? 80
                               : route.scheme == Scheme::Https ? 443
                                                               : 1080);
  if (p.credentials) {
    if (route.scheme == Scheme::Http || route.scheme == Scheme::Https) {
      // HTTP proxies carry one "user:password" text; a ":" inside the user moves the split.
      std::string joined = p.credentials->user + ":" + p.credentials->password;
      // User "a:b" with password "c" gives "a:b:c", split into "a" and "b:c". The added colon
      // means find always succeeds.
      auto colon = joined.find(':');
      route.credentials = Credentials{joined.substr(0, colon), joined.substr(colon + 1)};
    } else {
      route.credentials = p.credentials;
    }
  }
  return route;
}

std::shared_ptr<const Resolver> ResolverCache::get(std::chrono::steady_clock::time_point now) {
  // The lock is held through the rebuild, so callers arriving together wait for one build instead
  // of each starting their own.
  std::lock_guard lock(m_);
  // The age is cut to whole seconds: 4.9 s counts as 4 and reuses the settings, 5.0 s rebuilds
  // them.
  if (cached_ && std::chrono::duration_cast<std::chrono::seconds>(now - built_at_).count() <= 4) {
    return cached_;
  }
  auto fresh = std::make_shared<const Resolver>(build_());
  // Descriptions hide credentials, so a changed password alone logs nothing, yet the new settings
  // still take effect below.
  if (!cached_ || cached_->description() != fresh->description()) {
    logging::info(kTarget, fmt::format("proxy settings: {}", fresh->description()));
  }
  cached_ = fresh;
  built_at_ = now;
  return cached_;
}

std::shared_ptr<const Resolver> current() {
  static ResolverCache cache([] { return Resolver::from_vars(process_env(), true); });
  return cache.get(std::chrono::steady_clock::now());
}

}  // namespace proxy
