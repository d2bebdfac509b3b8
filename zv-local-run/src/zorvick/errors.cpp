// Server error texts, refusal reading and transport failure classification.

#include "zorvick/errors.h"

#include <fmt/format.h>

#include "net/http_client.h"

namespace zorvick {

// Turns server answers and transport failures into one error value with short texts. A refusal's
// JSON body yields its code and details through refused and error_details, while net_kind reduces
// a transport failure to a word. text_ holds the network text or the refusal code depending on the
// kind, so code() and message() switch on kind_ before using it.
ZvError ZvError::network(std::string text) {
  ZvError e(Kind::Network);
  e.text_ = std::move(text);
  return e;
}

ZvError ZvError::refused(std::uint16_t status, std::string code, std::optional<json::Value> details) {
  ZvError e(Kind::Refused);
  e.status_ = status;
  e.text_ = std::move(code);
  e.details_ = std::move(details);
  return e;
}

std::string ZvError::code() const {
  switch (kind_) {
    case Kind::NotConfigured: return "NOT_CONFIGURED";
    case Kind::DevIdentityOff: return "DEV_IDENTITY_OFF";
    case Kind::NotSignedIn: return "SIGNED_OUT";
    case Kind::Network: return "NETWORK";
    case Kind::Refused: return text_;
    case Kind::UnexpectedResponse: return "UNKNOWN";
  }
  // Each enumerator returns above; this covers a kind_ value outside the enum, which would
  // otherwise run off the end of the function.
  return "UNKNOWN";
}

std::string ZvError::message() const {
  switch (kind_) {
    case Kind::NotConfigured: return "zorvick not configured";
    case Kind::DevIdentityOff: return "development identity is only available in debug builds";
    case Kind::NotSignedIn: return "not signed in";
    case Kind::Network: return "network: " + text_;
    case Kind::Refused: return fmt::format("zorvick refused ({}): {}", status_, text_);
    case Kind::UnexpectedResponse: return "unexpected response";
  }
  return "unexpected response";
}

std::optional<json::Value> ZvError::details() const {
  if (kind_ != Kind::Refused) return std::nullopt;
  return details_;
}

std::optional<json::Value> error_details(const json::Value& body) {
  const json::Value* candidate = body.find("details");
  // An empty object at the top level already settles the answer:
  // {"details":{},"error":{"details":{"a":1}}} gives nothing.
  if (!candidate || !candidate->is_object()) {
    const json::Value* err = body.find("error");
    candidate = err ? err->find("details") : nullptr;
  }
  if (candidate && candidate->is_object() && !candidate->as_object().empty()) return *candidate;
  return std::nullopt;
}

ZvError refused(std::uint16_t status, const json::Value& body) {
  std::string code = "UNKNOWN";
  // A "code" that is not a string, such as 7, does not count, and "error"."code" is tried next.
  if (const json::Value* c = body.find("code"); c && c->is_string()) {
    code = c->as_string();
  } else if (const json::Value* err = body.find("error"); err && err->is_object()) {
    if (const json::Value* ec = err->find("code"); ec && ec->is_string()) code = ec->as_string();
  }
  return ZvError::refused(status, std::move(code), error_details(body));
}

std::string net_kind(const net::HttpError& e) {
  // Joins the causes in lower case, ASCII letters only, so the searches below need one spelling:
  // "TLS" and "Handshake" become "tls handshake ".
  std::string chain;
  for (const auto& c : e.causes) {
    for (char ch : c) chain += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    chain += ' ';
  }
  auto has = [&](std::string_view s) { return chain.find(s) != std::string::npos; };
  using net::IoKind;
  bool reset;
  // One of these four kinds settles it; with another kind, or none, the text of the causes
  // decides.
  if (e.io && (*e.io == IoKind::ConnectionReset || *e.io == IoKind::ConnectionAborted ||
               *e.io == IoKind::BrokenPipe || *e.io == IoKind::UnexpectedEof)) {
    reset = true;
  } else {
    reset = has("connection reset") || has("connection closed");
  }
  const bool connecting = e.phase == net::HttpError::Phase::Connect;
  std::string word;
  // The order picks the word: causes that name dns, proxy or tls win over the timeout flag and the
  // phase, so a connect timeout that mentions a proxy reads "proxy".
  if (has("dns error") || has("failed to lookup address") || has("nodename nor servname")) {
    word = "dns";
  } else if (has("proxy")) {
    word = "proxy";
  } else if (has("certificate") || has("tls") || has("handshake") || has("invalidcontenttype")) {
    word = "tls";
  } else if (e.timeout) {
    word = connecting ? "connect_timeout" : "timeout";
  } else if (connecting) {
    if ((e.io && *e.io == IoKind::ConnectionRefused) || has("connection refused")) {
      word = "connect_refused";
    } else {
      word = reset ? "reset" : "connect";
    }
  } else if (reset) {
    word = "reset";
  } else {
    word = e.phase == net::HttpError::Phase::Body ? "body" : "request";
  }
  if (!e.io) return word;
  return fmt::format("{} io={}", word, net::io_kind_name(*e.io));
}

}  // namespace zorvick
