// Proxy routing tables: which variables win, the no-proxy forms, proxy URL forms, credentials
// and the settings description that reaches the log.

#include <gtest/gtest.h>

#include <map>

#include "log_capture.h"
#include "net/proxy_route.h"

namespace {

using proxy::Credentials;
using proxy::Resolver;
using proxy::Route;
using proxy::Scheme;

// Stands in for the process environment, so that the results do not depend on the machine. The
// returned function owns the map and can outlive the call. A missing name gives nullopt, while a
// name with blank text is passed on as set, and it is left to the resolver to treat it as unset.
proxy::Lookup vars(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view name) -> std::optional<std::string> {
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Turns a route into one string, so that a table row can state its result as text. redacted()
// hides credentials, so they are appended in clear; an unexpected user or password then makes the
// comparison fail.
std::string show(const std::optional<Route>& r) {
  if (!r) return "direct";
  std::string s = r->redacted();
  if (r->credentials) s += " user=" + r->credentials->user + " pass=" + r->credentials->password;
  return s;
}

TEST(ProxyRoute, EnvironmentTables) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* target;
    const char* route;
  };
  // Some rows turn on details. Port 99999 is above 65535 and makes the URL unusable. A no-proxy
  // entry with a port, example.com:8443, does not match even that port. fd00::/8 compares the
  // first 8 bits, so fd12::5 is inside and fe80::5 is not. A name such as ten.example is not
  // matched against networks. redacted() shows an IPv6 host without its brackets.
  const Case cases[] = {
      // ALL_PROXY serves both kinds of targets, WebSockets included.
      {{{"ALL_PROXY", "http://p:3128"}}, "https://zv.example/v1/me", "http://p:3128"},
      {{{"ALL_PROXY", "http://p:3128"}}, "wss://zv.example/ws", "http://p:3128"},
      {{{"ALL_PROXY", "http://p:3128"}}, "ws://zv.example/ws", "http://p:3128"},
      {{{"ALL_PROXY", "http://p:3128"}}, "http://zv.example/", "http://p:3128"},
      // Blank upper case counts as unset; the lower-case form then serves.
      {{{"HTTPS_PROXY", "   "}, {"https_proxy", "http://q:8080"}}, "https://x.test/", "http://q:8080"},
      // HTTPS and HTTP are chosen per target scheme, ALL fills the gaps.
      {{{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:2"}}, "http://x.test/", "http://a:2"},
      {{{"HTTPS_PROXY", "http://s:1"}, {"ALL_PROXY", "http://a:2"}}, "https://x.test/", "http://s:1"},
      // An unusable HTTPS text does not fall back to ALL.
      {{{"HTTPS_PROXY", "ftp://x"}, {"ALL_PROXY", "http://a:2"}}, "https://x.test/", "direct"},
      {{{"HTTP_PROXY", "http://h:3"}}, "https://x.test/", "direct"},
      {{{"HTTP_PROXY", "http://h:3"}}, "ftp://x.test/", "direct"},
      // Proxy URL forms and default ports.
      {{{"ALL_PROXY", "proxy.local:3128"}}, "https://x.test/", "http://proxy.local:3128"},
      {{{"ALL_PROXY", "https://proxy.local"}}, "https://x.test/", "https://proxy.local:443"},
      {{{"ALL_PROXY", "http://proxy.local"}}, "https://x.test/", "http://proxy.local:80"},
      {{{"ALL_PROXY", "socks5://s"}}, "https://x.test/", "socks5://s:1080"},
      {{{"ALL_PROXY", "SOCKS5H://s:9"}}, "https://x.test/", "socks5h://s:9"},
      {{{"ALL_PROXY", "http://[fd00::1]:3128"}}, "https://x.test/", "http://fd00::1:3128"},
      {{{"ALL_PROXY", "socks4://s:1080"}}, "https://x.test/", "direct"},
      {{{"ALL_PROXY", "http://p:99999"}}, "https://x.test/", "direct"},
      // Loopback targets are always direct.
      {{{"ALL_PROXY", "http://p:1"}}, "http://localhost:9000/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://dev.LOCALHOST/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://127.0.0.2/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}}, "https://[::1]:8443/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}}, "not a url", "direct"},
      // No-proxy names.
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://a.example.com/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://A.Example.COM/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://badexample.com/", "http://p:1"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://a.example.com/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://badexample.com/", "http://p:1"},
      {{{"ALL_PROXY", "http://p:1"}, {"no_proxy", " other , example.com "}}, "wss://example.com/x", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com:8443/", "http://p:1"},
      // "*" covers names, not addresses.
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://any.where/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://10.1.2.3/", "http://p:1"},
      // No-proxy addresses and networks.
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8,192.168.1.5"}}, "https://10.1.2.3/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8,192.168.1.5"}}, "https://192.168.1.5/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8,192.168.1.5"}}, "https://192.168.1.6/", "http://p:1"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "https://[fd12::5]/", "direct"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/8"}}, "https://[fe80::5]/", "http://p:1"},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://ten.example/", "http://p:1"},
  };
  for (const Case& c : cases) {
    // No system settings are given, so the variables of the row alone decide.
    Resolver r = Resolver::from_sources(vars(c.env), std::nullopt);
    EXPECT_EQ(show(r.route(c.target)), c.route) << c.target << " / " << r.description();
  }
}

TEST(ProxyRoute, SystemSettingsApplyOnlyWithoutProxyVariables) {
  proxy::SystemProxies socks_only;
  socks_only.socks = "socks5h://s:1080";
  // The entries are trimmed and "*.local" becomes ".local". Unlike in NO_PROXY, "*" does not
  // exempt names here, since x.test still goes through the proxy below.
  socks_only.exceptions = {" *.local ", "<local>", "*", "", "intra.test"};
  Resolver r = Resolver::from_sources(vars({{"NO_PROXY", "extra.test"}}), socks_only);
  EXPECT_EQ(show(r.route("https://x.test/")), "socks5h://s:1080");
  // A SOCKS proxy serves both kinds of targets when no HTTP or HTTPS proxy is set.
  EXPECT_EQ(show(r.route("http://x.test/")), "socks5h://s:1080");
  EXPECT_EQ(show(r.route("https://printer.local/")), "direct");
  EXPECT_EQ(show(r.route("https://intra.test/")), "direct");
  // NO_PROXY is not a proxy variable: it leaves the system settings in force, and its entries are
  // added behind the system's exceptions.
  EXPECT_EQ(show(r.route("https://extra.test/")), "direct");
  EXPECT_EQ(r.description(),
            "source=system https=socks5h://s:1080 http=socks5h://s:1080 no_proxy=.local,,intra.test,extra.test");

  // The HTTP proxy never stands in for HTTPS; SOCKS does.
  proxy::SystemProxies http_only;
  http_only.http = "http://h:8080";
  Resolver h = Resolver::from_sources(vars({}), http_only);
  EXPECT_EQ(show(h.route("https://x.test/")), "direct");
  EXPECT_EQ(show(h.route("http://x.test/")), "http://h:8080");

  // Any proxy variable, even an unusable one, hides the system settings.
  Resolver env = Resolver::from_sources(vars({{"HTTP_PROXY", "ftp://nope"}}), socks_only);
  EXPECT_EQ(show(env.route("https://x.test/")), "direct");
  // The description keeps the unusable text, which helps to explain a direct connection in the
  // log. no_proxy is empty because the system's exceptions are dropped together with its proxies.
  EXPECT_EQ(env.description(), "source=env https= http=ftp://nope no_proxy=");

  EXPECT_EQ(Resolver::from_sources(vars({}), std::nullopt).description(), "source=none");
  // Settings that are present but name no proxy count the same as no settings.
  EXPECT_EQ(Resolver::from_sources(vars({}), proxy::SystemProxies{}).description(), "source=none");
  // This platform has no system proxy store.
  EXPECT_FALSE(proxy::system_proxies().has_value());
}

TEST(ProxyRoute, CredentialsAreDecodedAndNeverShown) {
  // The first colon after the user separates the password, so the later one stays part of it:
  // "al%20ice" gives "al ice" and "p%40ss:word" gives "p@ss:word".
  Resolver r = Resolver::from_sources(
      vars({{"HTTPS_PROXY", "http://al%20ice:p%40ss:word@p.test:3128"}}), std::nullopt);
  auto route = r.route("https://x.test/");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->credentials, (Credentials{"al ice", "p@ss:word"}));
  // base64("al ice:p@ss:word")
  EXPECT_EQ(route->basic_auth(), "Basic YWwgaWNlOnBAc3M6d29yZA==");
  EXPECT_EQ(route->redacted(), "http://***@p.test:3128");
  // The description goes to the log, so it must show the redacted form as well. http is empty
  // since HTTPS_PROXY serves https targets alone.
  EXPECT_EQ(r.description(), "source=env https=http://***@p.test:3128 http= no_proxy=");
  // url() does carry the credentials, encoded again so that the text parses back to the same
  // parts. The space and the @ are escaped, while the colon in the password may stay. It must not
  // be logged in place of redacted().
  EXPECT_EQ(route->url(), "http://al%20ice:p%40ss:word@p.test:3128");

  auto socks = Resolver::from_sources(vars({{"ALL_PROXY", "socks5://bob@s"}}), std::nullopt)
                   .route("wss://x.test/");
  ASSERT_TRUE(socks);
  // A user without a colon gets an empty password, not a missing one, which is why url() writes
  // "bob:@". The port 1080 is the default for socks5.
  EXPECT_EQ(socks->credentials, (Credentials{"bob", ""}));
  EXPECT_EQ(socks->url(), "socks5://bob:@s:1080");
  // A route without credentials yields no value at all, so no Proxy-Authorization header has to be
  // built from empty parts.
  EXPECT_FALSE(Route{}.basic_auth().has_value());

  Route v6{Scheme::Http, "fd00::1", 8080, std::nullopt};
  // The host is stored without brackets. url() and authority() add them for IPv6, since the colons
  // of the address could not be told from the one before the port.
  EXPECT_EQ(v6.url(), "http://[fd00::1]:8080");
  EXPECT_EQ(proxy::authority("fd00::1", 443), "[fd00::1]:443");
  EXPECT_EQ(proxy::authority("h", 80), "h:80");
}

TEST(ProxyRoute, RedactUrlForms) {
  EXPECT_EQ(proxy::redact_url("http://u:p@h:1"), "http://***@h:1");
  // The last @ ends the credentials. Cutting at the first would leave "x@h:1" and show part of the
  // password.
  EXPECT_EQ(proxy::redact_url("http://u:p@x@h:1"), "http://***@h:1");
  // Text without a scheme is redacted too, as a proxy may be given in that short form.
  EXPECT_EQ(proxy::redact_url("u:p@h:1"), "***@h:1");
  EXPECT_EQ(proxy::redact_url("http://h:1"), "http://h:1");
  EXPECT_EQ(proxy::redact_url(""), "");
}

TEST(ProxyRoute, CacheReusesForFiveSecondsAndLogsChangesOnce) {
  testing_support::LogCapture log("info");
  std::string value = "http://u:secret@p:1";
  int builds = 0;
  // The callback reads value by reference at each build, so the change made further down shows up
  // in the next resolver.
  proxy::ResolverCache cache([&] {
    ++builds;
    return Resolver::from_sources(vars({{"ALL_PROXY", value}}), std::nullopt);
  });
  // The time is passed in by the caller, so the test can step over the limit without sleeping.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto a = cache.get(t0);
  auto b = cache.get(t0 + std::chrono::milliseconds(4999));
  EXPECT_EQ(a, b);
  EXPECT_EQ(builds, 1);
  // The limit is exclusive: at 4999 ms the old resolver is returned, at exactly 5 s a new one is
  // built.
  auto c = cache.get(t0 + std::chrono::seconds(5));
  EXPECT_EQ(builds, 2);
  // The settings are the same in both, so the comparison tells the two resolvers apart and not
  // their contents.
  EXPECT_NE(a, c);
  // Two builds gave one line, because the description did not change between them.
  EXPECT_EQ(log.count("proxy settings: source=env https=http://***@p:1"), 1u);
  value = "http://q:2";
  // The last build was at 5 s, so 11 s is 6 s later and past the limit. The new value gives a new
  // description and with it a second line.
  cache.get(t0 + std::chrono::seconds(11));
  EXPECT_EQ(log.count("proxy settings: source=env https=http://q:2 http=http://q:2 no_proxy="), 1u);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

TEST(ProxyRoute, UnsupportedSchemeWarnsAndGoesDirect) {
  testing_support::LogCapture log("info");
  Resolver r = Resolver::from_sources(vars({{"ALL_PROXY", "socks4://s:1080"}}), std::nullopt);
  EXPECT_FALSE(r.route("https://x.test/"));
  EXPECT_EQ(log.count("unsupported proxy scheme socks4, connecting directly"), 1u);
  Resolver ftp = Resolver::from_sources(vars({{"ALL_PROXY", "ftp://x"}}), std::nullopt);
  EXPECT_FALSE(ftp.route("https://x.test/"));
  // The count stays at 1, so ftp adds no such warning: the line found is still the one for socks4.
  // Both schemes lead to a direct connection.
  EXPECT_EQ(log.count("unsupported proxy scheme"), 1u);
}

}  // namespace
