// Opening a channel's stream on a device link, and what the caller gets back.

#include "device_mux/open_stream.h"

#include "json/write.h"

namespace device_mux {

namespace asio = boost::asio;

// Carries a channel over a shared device link and reports one of three outcomes: use a direct
// connection, here is the stream, or it failed with a code. open_stream first waits for the link
// of the given kind, and only when that is ready sends open_payload's JSON to open the stream.
std::string open_payload(LinkKind kind, std::string_view ticket) {
  json::Object o;
  o.push_back("kind", kind == LinkKind::Interactive ? "local_exec" : "file_sync");
  o.push_back("ticket", std::string(ticket));
  return json::to_string(json::Value(std::move(o)));
}

asio::awaitable<OpenResult> open_stream(std::shared_ptr<DeviceMux> mux, std::string url, std::string ticket,
                                        LinkKind kind, std::chrono::milliseconds limit) {
  // A default OpenResult means Direct, so this returns before waiting on any link.
  if (!mux || !is_gateway_url(url)) co_return OpenResult{};
  auto waiting = wait_link(mux, kind, limit);
  LinkWait w = co_await std::move(waiting);
  switch (w.kind) {
    case LinkWait::Kind::Direct: co_return OpenResult{};
    case LinkWait::Kind::Unavailable: co_return OpenResult{OpenResult::Kind::Failed, std::nullopt, 1006};
    case LinkWait::Kind::Ready: break;
  }
  auto opening = w.session->open(open_payload(kind, ticket));
  auto opened = co_await std::move(opening);
  if (opened) co_return OpenResult{OpenResult::Kind::Stream, std::move(*opened), 0};
  // Only a refusal brings its own code; other failures to open get 1006, as an unavailable link
  // does.
  std::uint16_t code = opened.error().kind == zv_mux::OpenError::Kind::Refused ? opened.error().code : 1006;
  co_return OpenResult{OpenResult::Kind::Failed, std::nullopt, code};
}

}  // namespace device_mux
