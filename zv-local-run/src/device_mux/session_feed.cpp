// Readers of the exec-session list, the change feed and its notifications; writer of the feed
// request.

#include "device_mux/session_feed.h"

#include "json/object_builder.h"

namespace discovery {

// Turns JSON into the discovery records and the feed request into JSON. The readers hand over to
// the generic record reader, which follows each struct's json_record table, so a field's key and
// whether it is required are changed there.
std::expected<ExecSessionRef, json::ReadError> ExecSessionRef::from_value(const json::Value& v) {
  return json::read_detailed<ExecSessionRef>(v);
}

std::expected<ExecList, json::ReadError> ExecList::from_value(const json::Value& v) {
  return json::read_detailed<ExecList>(v);
}

// With since_rev 7 and no limit this gives {"since_rev":7}; with neither, no key is written.
json::Value ChangesRequest::serialize() const {
  return json::ObjectBuilder(2)
      .add_or_omit("since_rev", since_rev)
      .add_or_omit("limit", limit)
      .take();
}

std::expected<SessionChange, json::ReadError> SessionChange::from_value(const json::Value& v) {
  return json::read_detailed<SessionChange>(v);
}

std::expected<ChangesResponse, json::ReadError> ChangesResponse::from_value(
    const json::Value& v) {
  return json::read_detailed<ChangesResponse>(v);
}

std::expected<MuxNotify, json::ReadError> MuxNotify::from_bytes(std::string_view bytes) {
  return json::read_text_detailed<MuxNotify>(bytes);
}

std::expected<MuxNotify, json::ReadError> MuxNotify::from_bytes(
    std::span<const std::uint8_t> bytes) {
  // The cast copies nothing; MuxNotify owns its strings, so a parsed notice does not depend on the
  // buffer afterwards.
  return from_bytes(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace discovery
