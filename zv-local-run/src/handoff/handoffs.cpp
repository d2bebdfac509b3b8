// The handoff registry: views and their events, the stored lists, export, the standalone
// working directory, and the retrying server call.

#include "handoff/handoffs.h"

#include "devices/devices.h"
#include "handoff/package_transfer.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "net/http_client.h"
#include "posix/whole_file.h"
#include "time/rfc3339.h"

namespace handoff {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Keeps the handoff views in memory and the lists of seen forced handoffs and reclaimed sessions
// in the store, and exports a session's unsent outbox entries as JSON. Setting a view changes the
// list under views_m_, and the Updated event goes out once that lock is released. The package
// client, live sync, chats directory and sync event queue can be replaced at run time, so they
// have a mutex apiece. Server requests go through call, which turns refusals and lasting network
// errors into HandoffError.
constexpr std::string_view kLog = "handoff";
constexpr std::string_view kForcedSeenKey = "handoff_forced_seen";

// Used by call for its log lines; the request itself is sent with the enum. The return after the
// switch is reached only for a value outside the listed methods.
std::string_view method_word(zorvick::Method m) {
  switch (m) {
    case zorvick::Method::Get: return "GET";
    case zorvick::Method::Post: return "POST";
    case zorvick::Method::Put: return "PUT";
    case zorvick::Method::Patch: return "PATCH";
    case zorvick::Method::Delete: return "DELETE";
  }
  return "GET";
}

// A failed read and an absent key both give an empty list, so forced_seen then answers false for
// any id.
std::vector<std::string> read_forced_seen(store::Store& s) {
  std::vector<std::string> out;
  auto got = s.get<std::vector<std::string>>(kForcedSeenKey);
  if (got && *got) out = std::move(**got);
  return out;
}

// The stored reclaimed list: empty when absent, an error text when it does not read.
std::expected<std::vector<ReclaimedSession>, std::string> read_reclaimed(store::Store& s) {
  auto got = s.get<json::Value>(kReclaimedKey);
  if (!got) return std::unexpected(got.error().message);
  // The outer check above is for a failed read; this inner one is for a key that was never stored,
  // which counts as an empty list and not as an error.
  if (!*got) return std::vector<ReclaimedSession>{};
  // list_from_str takes text, so the stored value is written out again before it is read as
  // records.
  return ReclaimedSession::list_from_str(json::to_string(**got));
}

}  // namespace

std::string pending_handoff_id(std::string_view session_id) { return "pending:" + std::string(session_id); }

std::shared_ptr<Handoffs> Handoffs::create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                           std::shared_ptr<store::SharedStore> store,
                                           std::shared_ptr<devices::Devices> devices,
                                           std::shared_ptr<harness::LocalHarness> harness,
                                           std::shared_ptr<local_runs::LocalRuns> local_runs,
                                           rt::Sender<HandoffEvent> events, std::shared_ptr<rt::Clock> clock) {
  // The constructor is private, which rules out std::make_shared, so the object is created with
  // new and wrapped here.
  auto made = std::shared_ptr<Handoffs>(new Handoffs(std::move(zorvick), std::move(store), std::move(devices),
                                                     std::move(harness), std::move(local_runs), std::move(events),
                                                     std::move(clock)));
  // This needs a finished shared_ptr, so it cannot move into the constructor. The handle is weak
  // because this object already owns local_runs_; a strong one back would form a cycle and neither
  // would be freed.
  if (made->local_runs_) made->local_runs_->set_sync_events(std::weak_ptr<local_runs::SyncEvents>(made));
  // Without a package client the helper goes on; only transfers fail.
  if (auto client = make_package_client()) {
    made->package_client_ = std::move(*client);
  } else {
    logging::warn(kLog, "package transfer client not built: " + client.error());
  }
  return made;
}

Handoffs::Handoffs(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<store::SharedStore> store,
                   std::shared_ptr<devices::Devices> devices, std::shared_ptr<harness::LocalHarness> harness,
                   std::shared_ptr<local_runs::LocalRuns> local_runs, rt::Sender<HandoffEvent> events,
                   std::shared_ptr<rt::Clock> clock)
    : zorvick_(std::move(zorvick)),
      store_(std::move(store)),
      devices_(std::move(devices)),
      harness_(std::move(harness)),
      local_runs_(std::move(local_runs)),
      events_(std::move(events)),
      clock_(std::move(clock)) {}

Handoffs::~Handoffs() = default;

void Handoffs::set_package_client(std::shared_ptr<net::HttpClient> client) {
  std::lock_guard lock(client_m_);
  package_client_ = std::move(client);
}

// Returns a shared copy, so a transfer that has taken the client keeps it alive even if
// set_package_client replaces it meanwhile.
std::shared_ptr<net::HttpClient> Handoffs::package_client() const {
  std::lock_guard lock(client_m_);
  return package_client_;
}

void Handoffs::set_chats_dir(fs::path dir) {
  std::lock_guard lock(chats_m_);
  chats_dir_ = std::move(dir);
}

void Handoffs::set_live(std::shared_ptr<sync_live::LiveSync> live) {
  std::lock_guard lock(live_m_);
  live_ = std::move(live);
}

std::shared_ptr<sync_live::LiveSync> Handoffs::live() const {
  std::lock_guard lock(live_m_);
  return live_;
}

void Handoffs::set_sync_events(rt::Sender<sync_live::SyncEvent> events) {
  std::lock_guard lock(sync_m_);
  sync_events_ = std::move(events);
}

void Handoffs::emit(HandoffEvent event) const { events_.send(std::move(event)); }

void Handoffs::emit_sync(sync_live::SyncEvent event) const {
  std::lock_guard lock(sync_m_);
  // Until set_sync_events has supplied a queue, events are dropped here. The send happens under
  // sync_m_, so the sender cannot be swapped during it.
  if (sync_events_) sync_events_->send(std::move(event));
}

// The caller must hold views_m_. Matching goes by handoff_id alone, so a new status overwrites the
// earlier view of that handoff instead of adding a second one.
void Handoffs::set_view_locked(const HandoffView& view) {
  auto it = std::find_if(views_.begin(), views_.end(), [&](const HandoffView& v) { return v.handoff_id == view.handoff_id; });
  if (it != views_.end()) {
    *it = view;
  } else {
    views_.push_back(view);
  }
  // Drops from the front: with a limit of 20, a 21st view removes the first. A view replaced in
  // place keeps its position, so a recent update does not protect an old entry from being dropped.
  if (views_.size() > kMaxViews) views_.erase(views_.begin(), views_.begin() + (views_.size() - kMaxViews));
}

void Handoffs::set_view(const HandoffView& view) {
  {
    std::lock_guard lock(views_m_);
    set_view_locked(view);
  }
  // Sent outside the block above, so views_m_ is not held while the event is queued.
  emit(HandoffEvent{HandoffEvent::Updated{view}});
}

// Search and insertion share one hold of views_m_. When `view` itself carries `status`, two
// callers racing with the same id therefore cannot both get nullopt: the second finds the view set
// by the first. A view with the same id but another status is replaced.
std::optional<HandoffView> Handoffs::view_or_set(std::string_view status, const HandoffView& view) {
  {
    std::lock_guard lock(views_m_);
    for (const HandoffView& v : views_) {
      if (v.handoff_id == view.handoff_id && v.status == status) return v;
    }
    set_view_locked(view);
  }
  emit(HandoffEvent{HandoffEvent::Updated{view}});
  return std::nullopt;
}

void Handoffs::drop_views(std::string_view handoff_id) {
  std::lock_guard lock(views_m_);
  std::erase_if(views_, [&](const HandoffView& v) { return v.handoff_id == handoff_id; });
}

void Handoffs::progress(std::string handoff_id, std::string session_id, std::string to_side, std::string status) {
  set_view(HandoffView{std::move(handoff_id), std::move(session_id), std::move(to_side), std::move(status),
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt});
}

void Handoffs::failed(std::string handoff_id, std::string session_id, std::string to_side, const HandoffError& error) {
  // The log line has to come before set_view, because to_side is moved away there.
  logging::warn(kLog, "handoff failed on this device", {{"code", error.code()}, {"to", to_side}});
  json::Value details = error.details();
  // The error is split into the view's code, reason and details; a null details value becomes an
  // absent one.
  set_view(HandoffView{std::move(handoff_id), std::move(session_id), std::move(to_side), "failed", std::nullopt,
                       error.code(), error.view_reason(),
                       details.is_null() ? std::nullopt : std::optional<json::Value>(std::move(details))});
}

std::vector<HandoffView> Handoffs::views() const {
  std::lock_guard lock(views_m_);
  return views_;
}

// The two parts come from separate holds of two locks, so they may be a moment apart. A reclaimed
// list that does not read appears here as empty.
HandoffStatusView Handoffs::status() const {
  // The store is read before the views' lock is taken, which is never held while waiting.
  std::vector<ReclaimedSession> reclaimed = reclaimed_list();
  std::lock_guard lock(views_m_);
  return HandoffStatusView{views_, std::move(reclaimed)};
}

asio::awaitable<std::optional<std::string>> Handoffs::current_device() {
  auto asking = devices::current_device(devices_, zorvick_);
  co_return co_await std::move(asking);
}

std::expected<fs::path, HandoffError> Handoffs::standalone_workdir(std::string_view session_id) const {
  fs::path base;
  {
    std::lock_guard lock(chats_m_);
    std::error_code ec;
    base = chats_dir_ ? *chats_dir_ : fs::temp_directory_path(ec) / "quovanta-cloud-chats";
  }
  std::string name;
  for (char c : session_id) {
    // Keeps only ASCII letters, digits, '_' and '-', so the name holds no separator or dot and
    // stays a single directory under the base. For example, "../ab.c" becomes "abc".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') name += c;
  }
  // Without this check an id with no permitted character would yield the shared base directory
  // itself.
  if (name.empty()) return std::unexpected(HandoffError::from(zorvick::ZvError::unexpected_response()));
  fs::path dir = base / name;
  std::error_code ec;
  // A directory that already exists is not an error, so a repeated call for the same session
  // returns the same path.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(HandoffError(HandoffError::Kind::PackageInvalid, "chat dir: " + store::io_error_kind(ec)));
  return dir;
}

bool Handoffs::forced_seen(std::string_view handoff_id) const {
  auto held = store_->lock();
  auto list = read_forced_seen(*held);
  return std::find(list.begin(), list.end(), handoff_id) != list.end();
}

void Handoffs::mark_forced_seen(std::string handoff_id) {
  std::vector<std::string> list;
  {
    auto held = store_->lock();
    list = read_forced_seen(*held);
  }
  list.push_back(std::move(handoff_id));
  // New ids go to the end, so the oldest are forgotten first: with a limit of 200, a list of 201
  // loses its first entry.
  if (list.size() > kMaxForcedSeen) list.erase(list.begin(), list.begin() + (list.size() - kMaxForcedSeen));
  auto held = store_->lock();
  (void)held->put(kForcedSeenKey, list);
}

// An unreadable stored list is returned as empty, so the result is meant for reading. Saving it
// back after a change could overwrite records that merely failed to read; update_reclaimed refuses
// that case.
std::vector<ReclaimedSession> Handoffs::reclaimed_list() const {
  auto held = store_->lock();
  auto list = read_reclaimed(*held);
  return list ? std::move(*list) : std::vector<ReclaimedSession>{};
}

// Replaces the whole stored list. A failed write is only logged, so the caller does not learn of
// it.
void Handoffs::save_reclaimed(const std::vector<ReclaimedSession>& list) {
  auto held = store_->lock();
  if (auto r = held->put(kReclaimedKey, ReclaimedSession::list_to_value(list)); !r) {
    logging::warn(kLog, "reclaimed list not saved: " + r.error().message);
  }
}

bool Handoffs::update_reclaimed(const std::function<void(std::vector<ReclaimedSession>&)>& change) {
  auto held = store_->lock();
  auto list = read_reclaimed(*held);
  if (!list) {
    logging::warn(kLog, "reclaimed list unreadable, left as it is", {{"error", list.error()}});
    return false;
  }
  // Runs while the store's lock is held, so `change` should be brief, in-memory work and should
  // not call methods such as reclaimed_list that take that lock themselves. The list is written
  // back afterwards even if nothing in it changed.
  change(*list);
  if (auto r = held->put(kReclaimedKey, ReclaimedSession::list_to_value(*list)); !r) {
    logging::warn(kLog, "reclaimed list not saved: " + r.error().message);
    return false;
  }
  return true;
}

// Builds one object for each unsent outbox row of the session. A failed store read gives an empty
// result, just as a session without unsent rows does.
std::vector<json::Value> Handoffs::local_records(std::string_view session_id,
                                                 std::optional<std::int64_t> cloud_last_seq) const {
  std::vector<json::Value> out;
  std::vector<store::UnsentEvent> rows;
  {
    // The lock covers only the query; the envelopes are parsed after its release so that other
    // users of the store do not wait for it.
    auto held = store_->lock();
    auto got = held->outbox_unsent_by_session(session_id);
    if (!got) return out;
    rows = std::move(*got);
  }
  for (const auto& row : rows) {
    auto event = json::parse(row.envelope);
    // The sequence stored with the row is the fallback; it stands when the envelope does not
    // parse, has no integer "local_seq", or has one above INT64_MAX.
    std::int64_t seq = row.local_seq;
    if (event) {
      const json::Value* s = event->find("local_seq");
      if (s && s->is_i64()) seq = s->as_i64();
      if (s && s->is_u64() && s->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) seq = static_cast<std::int64_t>(s->as_u64());
    }
    json::Object o;
    o.push_back("run_id", row.run_id);
    o.push_back("local_seq", json::Value::i64(seq));
    o.push_back("status", row.status);
    // Same rule as is_local_only: with a cloud sequence of 41, entry 41 gives false and entry 42
    // gives true; with no cloud sequence the entry counts as local only.
    o.push_back("local_only", !cloud_last_seq || *cloud_last_seq < seq);
    // An envelope that does not parse still yields a record, with an empty event, so the export's
    // count matches the rows read.
    o.push_back("event", event ? std::move(*event) : json::Value());
    out.push_back(json::Value(std::move(o)));
  }
  return out;
}

json::Value Handoffs::export_records(std::string_view session_id) const {
  std::optional<std::int64_t> cloud_last_seq;
  // A session that has no reclaimed record, or one without a sequence, leaves this unset, and
  // local_records then marks its entries as local only.
  for (const auto& r : reclaimed_list()) {
    if (r.session_id == session_id) {
      cloud_last_seq = r.cloud_last_seq;
      break;
    }
  }
  json::Object o;
  o.push_back("session_id", std::string(session_id));
  o.push_back("exported_at", timefmt::rfc3339_millis(clock_->now_ms()));
  o.push_back("cloud_last_seq", cloud_last_seq ? json::Value::i64(*cloud_last_seq) : json::Value());
  json::Array records;
  for (auto& r : local_records(session_id, cloud_last_seq)) records.push_back(std::move(r));
  o.push_back("records", std::move(records));
  return json::Value(std::move(o));
}

std::expected<std::uint64_t, HandoffError> Handoffs::export_to(std::string_view session_id, const fs::path& path) {
  json::Value doc = export_records(session_id);
  // The unchecked find relies on export_records adding "records" even when the array is empty.
  const std::uint64_t count = doc.find("records")->as_array().size();
  const std::string text = json::to_indented_string(doc);
  if (auto written = posix::write_whole(path, text); !written) {
    return std::unexpected(HandoffError(HandoffError::Kind::Store, store::io_error_kind(written.error())));
  }
  // The record is stamped only after the file has been written, so a failed write leaves no
  // exported_at behind. The result is ignored: the export still succeeds if the session has no
  // record or the stamp cannot be saved.
  update_reclaimed([&](std::vector<ReclaimedSession>& list) {
    for (auto& r : list) {
      if (r.session_id == session_id) {
        r.exported_at = timefmt::rfc3339_millis(clock_->now_ms());
        break;
      }
    }
  });
  return count;
}

asio::awaitable<std::expected<json::Value, HandoffError>> Handoffs::call(zorvick::Method method, std::string path,
                                                                         std::optional<json::Value> body) {
  // Made once, before the loop, so that repeated attempts of a POST carry the same key. A network
  // error does not tell whether the server already acted, and the shared key lets it recognise the
  // repeat.
  const std::string key = zorvick::idempotency_key();
  zorvick::HeaderList headers;
  if (method == zorvick::Method::Post) headers.emplace_back("Idempotency-Key", key);
  const std::string_view m = method_word(method);
  std::optional<zorvick::ZvError> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The pause comes before the second and third attempts only, so three network failures add 600
    // ms of waiting and none follows the last.
    if (attempt > 0) {
      auto pausing = clock_->sleep(kRetryPause);
      co_await std::move(pausing);
    }
    // path, body and headers are passed without being moved, because a later attempt needs them
    // again.
    auto sending = zorvick_->send(method, path, body, headers);
    auto answer = co_await std::move(sending);
    if (answer) {
      if (answer->status >= 200 && answer->status <= 299) {
        logging::info(kLog, "zorvick request ok", {{"method", m}, {"path", path}, {"status", answer->status}});
        co_return std::move(answer->body);
      }
      // These two strings serve the log line alone, with "-" for a missing value; map_error reads
      // the full body itself.
      std::string code = "-";
      std::string reason = "-";
      if (const json::Value* c = answer->body.find("code"); c && c->is_string()) code = c->as_string();
      if (const json::Value* d = answer->body.find("details")) {
        if (const json::Value* r = d->find("reason"); r && r->is_string()) reason = r->as_string();
      }
      logging::info(kLog, "zorvick request refused",
                    {{"method", m}, {"path", path}, {"status", answer->status}, {"code", code}, {"reason", reason}});
      co_return std::unexpected(map_error(answer->status, answer->body));
    }
    // Only a network failure leads to another attempt; errors of other kinds end the call at once.
    if (answer.error().kind() != zorvick::ZvError::Kind::Network) co_return std::unexpected(HandoffError::from(answer.error()));
    logging::info(kLog, "zorvick request network error", {{"method", m}, {"path", path}, {"attempt", attempt}});
    last = answer.error();
  }
  // Dereferencing is valid because a pass that does not return sets `last`, and the loop runs at
  // least once.
  co_return std::unexpected(HandoffError::from(std::move(*last)));
}

}  // namespace handoff
