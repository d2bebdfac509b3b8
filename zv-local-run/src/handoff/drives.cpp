// The drives that carry a handoff out on this computer: the move to the cloud (finish the turn,
// flush, pack, upload, wait), the move here (wait, download, unpack, resume, register), and the
// final server status applied here.

#include "devices/devices.h"
#include "handoff/handoffs.h"
#include "handoff/package_transfer.h"
#include "harness/local_harness.h"
#include "harness/workdirs.h"
#include "json/members.h"
#include "local_exec/folders/grants.h"
#include "local_exec/local_exec.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "session_format/handoff.h"
#include "session_format/pack.h"
#include "rt/crash_point.h"
#include "unicode/text.h"
#include "zorvick/request_path.h"

namespace handoff {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sf = zv_session_format;
using Kind = HandoffError::Kind;

namespace {

// Carries each handoff through in a detached task, whose id stays in drives_ from spawn_drive()
// until drive() ends. Towards the cloud, upload() runs upload_steps() and then polls the server
// until conclude() can apply the final status. Towards this computer, run_to_local() polls until a
// package can be downloaded, lets transfer_here() place the files and resume the session, reports
// the outcome to the server and registers the run. The steps return a HandoffError at the first
// problem, and the outer methods pass it to failed().
constexpr std::string_view kLog = "handoff";

HandoffError of_harness(const harness::HarnessError& e) {
  switch (e.kind) {
    case harness::HarnessError::Kind::NoHarness: return HandoffError(Kind::HarnessUnavailable);
    case harness::HarnessError::Kind::Failed: return HandoffError(Kind::HarnessFailed, e.detail);
    case harness::HarnessError::Kind::TranscriptMissing: return HandoffError(Kind::TranscriptMissing, e.detail);
  }
  // Reached only by a value outside the three enumerators; it still yields a harness error.
  return HandoffError(Kind::HarnessFailed, e.detail);
}

// An absolute path of at least two characters; a bare "/" is not a working directory.
std::expected<std::string, HandoffError> cloud_workdir_of(const Handoff& h) {
  if (!h.cloud_workdir || h.cloud_workdir->size() < 2 || !h.cloud_workdir->starts_with("/")) {
    return std::unexpected(HandoffError(Kind::CloudWorkdirMissing));
  }
  return *h.cloud_workdir;
}

// The text serves the prefix rewrites; files are reached through the fs::path itself, because the
// lossy conversion may replace bytes.
std::string path_text(const fs::path& p) { return unicode::utf8_lossy(p.native()); }

}  // namespace

void Handoffs::spawn_drive(std::string handoff_id, std::string session_id, std::string to_side) {
  {
    std::lock_guard lock(drives_m_);
    // Checks and claims the id in one locked step, so two simultaneous calls cannot both start a
    // drive.
    if (!drives_.insert(handoff_id).second) {
      logging::debug(kLog, "handoff already being driven here");
      return;
    }
  }
  // The lambda captures nothing on purpose: its closure is a temporary that dies with this
  // statement, while the coroutine runs on. Parameters are kept in the coroutine's own frame, and
  // "self" keeps the object alive until the drive ends.
  rt::spawn([](std::shared_ptr<Handoffs> self, std::string side, std::string id, std::string session) -> asio::awaitable<void> {
    auto driving = self->drive(std::move(side), id, std::move(session));
    co_await std::move(driving);
  }(shared_from_this(), std::move(to_side), std::move(handoff_id), std::move(session_id)));
}

bool Handoffs::driving(std::string_view handoff_id) const {
  std::lock_guard lock(drives_m_);
  return drives_.contains(std::string(handoff_id));
}

asio::awaitable<void> Handoffs::drive(std::string to_side, std::string handoff_id, std::string session_id) {
  // The id leaves the drive set however the drive ends, an escaping exception included.
  struct Leave {
    // A plain pointer is enough, as the coroutine started by spawn_drive() holds a shared pointer
    // for longer than this frame lives.
    Handoffs* self;
    std::string id;
    ~Leave() {
      std::lock_guard lock(self->drives_m_);
      // From here on the same handoff may be driven again.
      self->drives_.erase(id);
    }
  } leave{this, handoff_id};
  // Any other value of to_side is treated as a move to the cloud.
  if (to_side == "local") {
    auto running = run_to_local(handoff_id, session_id);
    co_await std::move(running);
  } else {
    auto running = upload(handoff_id, session_id);
    co_await std::move(running);
  }
}

asio::awaitable<void> Handoffs::conclude(std::string handoff_id, std::string session_id, std::string to_side,
                                         std::string status, std::optional<std::string> failure) {
  bool shown = false;
  std::optional<std::string> error;
  {
    std::lock_guard lock(views_m_);
    for (const HandoffView& v : views_) {
      if (v.handoff_id != handoff_id) continue;
      shown = true;
      // Carried over into the new view, which would otherwise lose the error already on display.
      error = v.error;
      break;
    }
  }
  // A handoff without a view gets one only for a final status; an intermediate status for it is
  // ignored.
  if (shown || status == "failed" || status == "resumed") {
    set_view(HandoffView{handoff_id, session_id, to_side, status, std::move(failure), std::move(error), std::nullopt,
                         std::nullopt});
  }
  // The session now goes on in the cloud, so this computer gives it up: first the harness is
  // stopped, then local_runs_ releases the session. Either step is skipped when its owner is
  // absent.
  if (to_side == "cloud" && status == "resumed") {
    if (harness_) {
      auto stopping = harness_->stop(session_id);
      co_await std::move(stopping);
    }
    if (local_runs_) local_runs_->release(session_id);
  }
}

// ---- to the cloud ----

asio::awaitable<void> Handoffs::upload(std::string handoff_id, std::string session_id) {
  progress(handoff_id, session_id, "cloud", "flushing");
  auto preparing = upload_steps(handoff_id, session_id);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    failed(handoff_id, session_id, "cloud", prepared.error());
    co_return;
  }
  progress(handoff_id, session_id, "cloud", "transferring");
  // Measured on the monotonic clock, so a change of the wall clock neither shortens nor stretches
  // the wait.
  const std::int64_t deadline = clock_->mono_ms() + kWaitLimit.count();
  // Reaching the deadline ends the drive without calling failed(): the package has been handed
  // over by then, and the last word is the server's.
  while (clock_->mono_ms() < deadline) {
    auto sleeping = clock_->sleep(kPollInterval);
    co_await std::move(sleeping);
    auto reading = get_handoff(handoff_id);
    auto h = co_await std::move(reading);
    // A failed read and an unfinished status are treated alike: wait for the next poll.
    if (!h || (h->status != "failed" && h->status != "resumed")) continue;
    auto concluding = conclude(handoff_id, session_id, "cloud", h->status, h->failure);
    co_await std::move(concluding);
    co_return;
  }
}

asio::awaitable<std::expected<void, HandoffError>> Handoffs::upload_steps(const std::string& handoff_id,
                                                                          const std::string& session_id) {
  using Out = std::expected<void, HandoffError>;
  // Read first, so a handoff without a usable cloud directory fails before the running turn is
  // touched.
  auto reading = get_handoff(handoff_id);
  auto h = co_await std::move(reading);
  if (!h) co_return Out(std::unexpected(std::move(h.error())));
  auto workdir = cloud_workdir_of(*h);
  if (!workdir) co_return Out(std::unexpected(std::move(workdir.error())));
  if (!harness_) co_return Out(std::unexpected(HandoffError(Kind::HarnessUnavailable)));

  // The turn has to end before the flush and the packing, since both are meant to include its last
  // events. The report also says where the session lies and which harness wrote it.
  auto finishing = harness_->finish_turn(session_id);
  auto report = co_await std::move(finishing);
  if (!report) co_return Out(std::unexpected(of_harness(report.error())));

  std::optional<std::int64_t> last_seq;
  if (auto uplink = local_runs_ ? local_runs_->uplink_for(session_id) : nullptr) {
    // Idle or Sent ends the loop, and Stopped fails the handoff as a stale epoch. After any other
    // outcome the flush is tried again, five times at most, and then the upload goes on.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto flushing = uplink->flush();
      local_runs::FlushOutcome outcome = co_await std::move(flushing);
      using FK = local_runs::FlushOutcome::Kind;
      if (outcome.kind == FK::Stopped) co_return Out(std::unexpected(HandoffError(Kind::StaleEpoch)));
      if (outcome.kind == FK::Idle || outcome.kind == FK::Sent) break;
    }
    // Read after the flushes, so the server is told the number as it stands once they are done.
    // Without an uplink it stays empty and is left out of the request.
    last_seq = uplink->last_seq();
  }
  // The harness name is known only from the report, so this test cannot come before finish_turn().
  if (report->harness != "claude_code") {
    co_return Out(std::unexpected(HandoffError(Kind::PackageInvalid, "unsupported harness " + report->harness)));
  }

  auto session_reading = call(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id), std::nullopt);
  auto session = co_await std::move(session_reading);
  if (!session) co_return Out(std::unexpected(std::move(session.error())));
  // Standalone and local-exec sessions skip the file sync; for the others the project's files go
  // up before the session is packed.
  if (!workdirs::is_standalone(*session) && !local_exec::is_local_exec(*session)) {
    const json::Value* p = session->find("project_id");
    std::optional<std::string> project;
    // Without a project id the sync itself answers with SyncFolderMissing.
    if (p && p->is_string()) project = p->as_string();
    auto syncing = sync_session_files(handoff_id, project, session_id, false);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return Out(std::unexpected(std::move(synced.error())));
  }

  // The rewrite goes from this computer's working directory to the cloud's; transfer_here() gives
  // the same pair in reverse order.
  auto packed = sf::pack::pack_claude_code(report->session_dir, report->resume_ref, report->harness_version,
                                           sf::pack::PrefixRewrite{path_text(report->cwd), *workdir});
  if (!packed) co_return Out(std::unexpected(HandoffError::from(packed.error())));
  auto package = sf::handoff::encode_package(*packed);
  if (!package) co_return Out(std::unexpected(HandoffError::from(package.error())));

  // Asked for once the package exists, so a session that cannot be packed never requests an upload
  // address.
  auto asking = call(zorvick::Method::Post, "/v1/handoffs/" + zorvick::path_segment(handoff_id) + ":upload-url",
                     json::Value(json::Object{{"handoff_id", handoff_id}}));
  auto address = co_await std::move(asking);
  if (!address) co_return Out(std::unexpected(std::move(address.error())));
  const json::Value* url = address->find("upload_url");
  const json::Value* ref = address->find("package_ref");
  if (!url || !url->is_string() || !ref || !ref->is_string()) {
    co_return Out(std::unexpected(HandoffError::from(zorvick::ZvError::unexpected_response())));
  }
  auto uploading = upload_package(package_client(), *zorvick_, *clock_, url->as_string(), *package);
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return Out(std::unexpected(std::move(uploaded.error())));
  rt::crash_point("handoff.uploaded");

  // Sent only after the upload succeeded, because it announces the package as ready. The
  // package_ref from the server's own answer ties the uploaded bytes to this handoff.
  json::Object ready{{"handoff_id", handoff_id}, {"package_ref", ref->as_string()}, {"harness", report->harness}};
  if (report->harness_version && !report->harness_version->empty()) ready.push_back("harness_version", *report->harness_version);
  if (last_seq) ready.push_back("last_seq", json::Value::i64(*last_seq));
  auto telling = call(zorvick::Method::Post, "/v1/handoffs/" + zorvick::path_segment(handoff_id) + ":package-ready",
                      json::Value(std::move(ready)));
  auto told = co_await std::move(telling);
  if (!told) co_return Out(std::unexpected(std::move(told.error())));
  rt::crash_point("handoff.package_ready");
  co_return Out();
}

// ---- to this computer ----

asio::awaitable<void> Handoffs::run_to_local(std::string handoff_id, std::string session_id) {
  progress(handoff_id, session_id, "local", "waiting_turn");
  const std::int64_t deadline = clock_->mono_ms() + kWaitLimit.count();
  std::optional<Handoff> ready;
  for (;;) {
    auto reading = get_handoff(handoff_id);
    auto h = co_await std::move(reading);
    if (!h) {
      logging::debug(kLog, "GetHandoff: " + h.error().code());
    } else if (h->status == "transferring" && h->download_url) {
      // The status alone is not enough: "transferring" without a download_url falls through to the
      // last branch and is polled again.
      ready = std::move(*h);
      break;
    } else if (h->status == "resumed" || h->status == "failed") {
      // The handoff ended without this drive, so its final state is shown and no ":complete" is
      // sent.
      set_view(view_of(*h));
      co_return;
    } else {
      set_view(view_of(*h));
    }
    // Tested after the read, so a package that appears on the last poll is still used.
    if (clock_->mono_ms() >= deadline) {
      failed(handoff_id, session_id, "local", HandoffError(Kind::Timeout));
      co_return;
    }
    auto sleeping = clock_->sleep(kPollInterval);
    co_await std::move(sleeping);
  }

  progress(handoff_id, session_id, "local", "transferring");
  auto transferring = transfer_here(*ready, session_id);
  auto result = co_await std::move(transferring);
  // The server hears of a failure too, with "ok" false and the error code, before the failure is
  // shown here.
  json::Object report{{"handoff_id", handoff_id}, {"ok", result.has_value()}};
  if (!result) report.push_back("error", result.error().code());
  auto reporting = call(zorvick::Method::Post, "/v1/handoffs/" + zorvick::path_segment(handoff_id) + ":complete",
                        json::Value(std::move(report)));
  auto reported = co_await std::move(reporting);
  if (reported) rt::crash_point("handoff.completed");
  // The transfer's own error goes first; a failure to report it would only hide the cause.
  if (!result) {
    failed(handoff_id, session_id, "local", result.error());
    co_return;
  }
  // The session was imported, but the server did not confirm it, so the handoff counts as failed
  // and no run is registered.
  if (!reported) {
    failed(handoff_id, session_id, "local", reported.error());
    co_return;
  }

  if (!local_runs_) {
    progress(handoff_id, session_id, "local", "resumed");
    co_return;
  }
  auto registering = local_runs_->register_run(devices_, session_id, result->first, result->second, std::nullopt,
                                               std::nullopt);
  auto registered = co_await std::move(registering);
  // The server has already accepted the move, so a failed registration is logged and the handoff
  // still shows as resumed; the held messages are not replayed in this case.
  if (!registered) {
    logging::warn(kLog, "local run not registered after handoff: " + registered.error().code());
    progress(handoff_id, session_id, "local", "resumed");
    co_return;
  }
  rt::crash_point("handoff.registered");
  progress(handoff_id, session_id, "local", "resumed");
  // What the cloud sent while no run was here goes in now, in arrival order.
  auto replaying = local_runs_->replay_held(session_id);
  co_await std::move(replaying);
}

asio::awaitable<std::expected<std::pair<std::string, std::optional<std::string>>, HandoffError>> Handoffs::transfer_here(
    const Handoff& h, std::string session_id) {
  using Out = std::expected<std::pair<std::string, std::optional<std::string>>, HandoffError>;
  auto workdir_text = cloud_workdir_of(h);
  if (!workdir_text) co_return Out(std::unexpected(std::move(workdir_text.error())));
  auto reading = call(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id), std::nullopt);
  auto session = co_await std::move(reading);
  if (!session) co_return Out(std::unexpected(std::move(session.error())));

  fs::path workdir;
  // The working directory is chosen by the kind of session: a directory of its own for a
  // standalone one, the granted folder or else the project's known folder for local exec, and the
  // synced root for the rest.
  if (workdirs::is_standalone(*session)) {
    auto made = standalone_workdir(session_id);
    if (!made) co_return Out(std::unexpected(std::move(made.error())));
    workdir = std::move(*made);
  } else if (local_exec::is_local_exec(*session)) {
    if (auto granted = grants::granted_workdir(*store_, session_id)) {
      workdir = std::move(*granted);
    } else {
      auto looking = devices_->known_folders_for_project(zorvick_, json::string_or(*session, "project_id"));
      auto found = co_await std::move(looking);
      if (!found) co_return Out(std::unexpected(HandoffError::from(found.error())));
      if (!*found) co_return Out(std::unexpected(HandoffError(Kind::NoSyncFolder)));
      workdir = (*found)->path;
    }
  } else {
    std::optional<std::string> project;
    if (const json::Value* p = session->find("project_id"); p && p->is_string()) project = p->as_string();
    // Pulls the project's files first, so the session resumes in a folder that is already level
    // with the server.
    auto syncing = sync_session_files(h.handoff_id, project, session_id, true);
    auto synced = co_await std::move(syncing);
    if (!synced) co_return Out(std::unexpected(std::move(synced.error())));
    workdir = synced->second;
  }

  // Tested before the download, so nothing is fetched when no harness could resume the session.
  if (!harness_) co_return Out(std::unexpected(HandoffError(Kind::HarnessUnavailable)));
  // Depends on the working directory, so it must follow the choice above. A session that names no
  // harness counts as "claude_code".
  auto session_dir = harness_->session_dir(json::string_or(*session, "harness", "claude_code"), workdir);
  if (!session_dir) co_return Out(std::unexpected(HandoffError(Kind::HarnessUnavailable)));

  // Relies on run_to_local(), which passes on a handoff only when download_url is set.
  auto building = package_request(*zorvick_, "GET", *h.download_url);
  auto request = co_await std::move(building);
  if (!request) co_return Out(std::unexpected(std::move(request.error())));
  auto downloading = download_package(package_client(), std::move(*request));
  auto bytes = co_await std::move(downloading);
  if (!bytes) co_return Out(std::unexpected(std::move(bytes.error())));
  rt::crash_point("handoff.downloaded");

  auto bundle = sf::handoff::decode_package(*bytes);
  if (!bundle) co_return Out(std::unexpected(HandoffError::from(bundle.error())));
  auto written = sf::pack::unpack(*bundle, *session_dir, sf::pack::PrefixRewrite{*workdir_text, path_text(workdir)});
  if (!written) co_return Out(std::unexpected(HandoffError::from(written.error())));
  rt::crash_point("handoff.unpacked");

  // Must follow the unpacking, since resume_ref names the session whose files were just written.
  auto importing = harness_->import_and_resume(session_id, SessionBundle{bundle->resume_ref}, workdir);
  auto imported = co_await std::move(importing);
  if (!imported) co_return Out(std::unexpected(of_harness(imported.error())));
  rt::crash_point("handoff.imported");
  // The harness name and version, which run_to_local() passes to register_run().
  co_return Out(std::pair{std::string(sf::bundle::to_word(bundle->harness)), bundle->harness_version});
}

}  // namespace handoff
