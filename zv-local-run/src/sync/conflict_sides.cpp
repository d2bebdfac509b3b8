// Reading the origins of a conflict's sides and writing them into a report body.

#include "sync/conflict_sides.h"

#include <sys/stat.h>

#include <limits>

#include "time/rfc3339.h"

namespace conflicts {

namespace {

// Works out who last changed each side of a conflict and when, then adds that to a report.
// from_change fills the local side from the device id and the file's modification time, and the
// cloud side from the incoming JSON; extend_body later writes both through to_value. An id or time
// of the wrong type or form becomes an absent member, not an error, so a side may be only partly
// known.
std::optional<std::string> id_of_form(const json::Value* v, std::string_view prefix) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->as_string();
  if (s.size() < 4 || s.size() > 64 || !s.starts_with(prefix)) return std::nullopt;
  return s;
}

std::optional<std::string> time_of_ms(const json::Value* v) {
  if (!v || !v->is_integer()) return std::nullopt;
  std::int64_t ms = 0;
  if (v->is_u64()) {
    // Compared while still unsigned, because a value above the signed range would turn negative in
    // the cast.
    if (v->as_u64() > static_cast<std::uint64_t>(253402300799999)) return std::nullopt;  // past year 9999
    ms = static_cast<std::int64_t>(v->as_u64());
  } else {
    ms = v->as_i64();
  }
  if (ms <= 0) return std::nullopt;
  return timefmt::rfc3339_seconds(ms);
}

}  // namespace

json::Value ConflictSide::to_value() const {
  json::Object o;
  if (modified_by_kind) o.push_back("modified_by_kind", *modified_by_kind);
  if (device_id) o.push_back("device_id", *device_id);
  if (session_id) o.push_back("session_id", *session_id);
  if (modified_at) o.push_back("modified_at", *modified_at);
  return o;
}

ConflictSides ConflictSides::from_change(const json::Value& change, const std::filesystem::path& local_file,
                                         std::string_view device_id) {
  ConflictSides s;
  s.local.modified_by_kind = "device";
  const json::Value own{std::string(device_id)};
  s.local.device_id = id_of_form(&own, "dev_");
  struct ::stat st{};
  if (::stat(local_file.c_str(), &st) == 0) {
    // Seconds and nanoseconds join into milliseconds: 12 s and 345,678,901 ns give 12,345. When
    // stat fails, modified_at stays absent and the side keeps its kind.
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    s.local.modified_at = timefmt::rfc3339_seconds(ms);
  }
  if (!change.is_object()) return s;
  const json::Object& c = change.as_object();
  const json::Value* origin = c.find("origin");
  const std::string origin_word = origin && origin->is_string() ? origin->as_string() : std::string();
  if (origin_word == "agent") {
    s.cloud.modified_by_kind = "agent";
    s.cloud.session_id = id_of_form(c.find("origin_session_id"), "ses_");
  } else {
    s.cloud.device_id = id_of_form(c.find("origin_device_id"), "dev_");
    // A well-formed device id is enough to name the kind, even when the origin word is missing or
    // unknown; with neither, the kind stays absent.
    if (origin_word == "device" || s.cloud.device_id) s.cloud.modified_by_kind = "device";
  }
  s.cloud.modified_at = time_of_ms(c.find("mtime_ms"));
  return s;
}

void ConflictSides::extend_body(json::Value& body) const {
  if (!body.is_object()) return;
  json::Object& o = body.as_object();
  if (!local.empty()) o.set("local", local.to_value());
  if (!cloud.empty()) o.set("cloud", cloud.to_value());
  // Tests presence, not value, so a count of 0 is still written.
  if (auto_merged_count) o.set("auto_merged_count", json::Value::u64(*auto_merged_count));
}

}  // namespace conflicts
