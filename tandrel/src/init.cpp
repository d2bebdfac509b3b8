// "helper.init": builds every service once, in a fixed order, and publishes them.

#include <system_error>

#include "devices/devices.h"
#include "devices/heartbeat.h"
#include "emit.h"
#include "feature_gate.h"
#include "handoff/handoffs.h"
#include "harness/claude_code_harness.h"
#include "harness/harness_manager.h"
#include "harness/harness_models.h"
#include "harness/workdirs.h"
#include "helper.h"
#include "inventory/inventory.h"
#include "inventory/local_exec_roles.h"
#include "local_exec/file_requests.h"
#include "local_exec/local_exec.h"
#include "local_exec/mcp/hookup.h"
#include "local_exec/preview/preview_restarter.h"
#include "local_run_start.h"
#include "local_runs/local_runs.h"
#include "logging/log.h"
#include "m3/m3.h"
#include "params/host_params.h"
#include "params/parse_params.h"
#include "pgroup/ledger.h"
#include "platform/home.h"
#include "platform/private_dir.h"
#include "rt/runtime.h"
#include "store/legacy_import.h"
#include "store/store.h"
#include "sync_live/live.h"
#include "sync_live/live_sync.h"
#include "sync_live/sync_once.h"
#include "sync_live/sync_remote.h"
#include "unicode/text.h"
#include "zorvick/client.h"
#include "zorvick/config.h"

namespace tandrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "helper";

RpcError store_failure(std::string message) { return RpcError("STORE", std::move(message)); }

void import_legacy(store::SharedStore& shared, const InitParams& p) {
  std::vector<std::filesystem::path> dirs;
  if (p.legacy_data_dirs) {
    dirs = *p.legacy_data_dirs;
  } else {
    dirs = legacy_import::default_legacy_dirs(p.platform, platform::home_dir().value_or(std::filesystem::path()),
                                              p.data_dir);
  }
  for (const auto& dir : dirs) {
    if (legacy_import::same_dir(dir, p.data_dir)) continue;
    auto imported = legacy_import::import_folder_records(shared, dir);
    if (!imported) {
      logging::warn(kLog, "legacy helper data import failed", {{"err", imported.error().display()}});
    } else if (*imported > 0) {
      logging::info(kLog, "folder records imported from legacy helper data", {{"imported", *imported}});
    }
  }
}

// The platform the services are told: the desktop's word when it is one of the three known
// ones, else "macos".
std::string platform_word_of(const std::string& platform) {
  if (platform == "macos" || platform == "linux" || platform == "windows") return platform;
  return "macos";
}

// Standalone chat folders untouched for 30 days go, on the blocking pool, beside the reply.
void start_chat_sweep(std::filesystem::path chats_root) {
  rt::spawn([](std::filesystem::path root) -> asio::awaitable<void> {
    auto sweeping = rt::spawn_blocking([root] {
      return workdirs::sweep_chat_dirs(root, std::chrono::seconds(2'592'000), std::chrono::system_clock::now(), {});
    });
    std::size_t removed = co_await std::move(sweeping);
    if (removed > 0) {
      logging::info(kLog, "stale standalone chat dirs removed", {{"removed", static_cast<long long>(removed)}});
    }
  }(std::move(chats_root)));
}

// Reaps, on the blocking pool beside the reply, the command groups that runs now gone left
// behind in the ledger.
void start_reaping() {
  rt::spawn([]() -> asio::awaitable<void> {
    auto reaping = rt::spawn_blocking([] { return pgroup::reap_others(std::chrono::seconds(3)); });
    std::size_t reaped = co_await std::move(reaping);
    if (reaped > 0) {
      logging::warn(kLog, "left-over local exec process groups terminated", {{"reaped", static_cast<long long>(reaped)}});
    }
  }());
}

// What helper.init makes on the disk before any service exists: the data folder, the state
// store (its WAL set-up and schema are synced writes), the legacy import into it and the ledger
// of this run's command groups, and the private folder local exec keeps its files in (made,
// and an earlier run's swept, here, so its first use later costs nothing). It runs on the
// blocking pool; true in `ledger` when the ledger is in place.
struct DiskSetUp {
  std::shared_ptr<store::SharedStore> store;
  bool ledger = false;
};

std::expected<DiskSetUp, RpcError> set_up_disk(const InitParams& p) {
  if (auto made = store::ensure_private_dir(p.data_dir); !made) {
    return std::unexpected(store_failure(store::io_error_kind(made.error())));
  }
  auto opened = store::Store::open(p.data_dir / "helper.sqlite3");
  if (!opened) return std::unexpected(store_failure(opened.error().display()));
  DiskSetUp out;
  out.store = std::make_shared<store::SharedStore>(std::move(*opened));
  import_legacy(*out.store, p);
  if (auto installed = pgroup::install(p.data_dir / "exec-pgroups"); !installed) {
    logging::warn(kLog, "local exec process group ledger unavailable", {{"err", installed.error().message}});
  } else {
    out.ledger = true;
  }
  (void)private_dir::root();
  return out;
}

json::Value init_reply() {
  json::Array features;
  for (auto& f : features::local_features()) features.emplace_back(std::move(f));
  json::Object o;
  o.push_back("protocol", 1);
  o.push_back("version", std::string(Helper::version()));
  o.push_back("local_features", std::move(features));
  return o;
}

}  // namespace

asio::awaitable<MethodResult> Helper::init(const json::Value& params) {
  auto lock = init_lock_.lock();
  rt::Mutex::Guard guard = co_await std::move(lock);
  if (state_.get() != nullptr) {
    co_return std::unexpected(RpcError("ALREADY_INITIALIZED", "helper.init was already called"));
  }
  auto read = parse_params<InitParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const InitParams& p = *read;
  if (unicode::trim(p.client_device_id).empty()) {
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", "client_device_id is empty"));
  }

  auto setting_up = rt::spawn_blocking([&p] { return set_up_disk(p); });
  auto disk = co_await std::move(setting_up);
  if (!disk) co_return std::unexpected(std::move(disk.error()));
  HelperState state;
  state.store = std::move(disk->store);

  std::optional<zorvick::Config> config;
  if (p.zorvick_base) {
    std::string_view base = unicode::trim(*p.zorvick_base);
    if (!base.empty()) {
      std::optional<std::filesystem::path> basic_auth;
      if (p.basic_auth_file) basic_auth = *p.basic_auth_file;
      config = zorvick::Config::create(base, basic_auth);
    }
  }
  state.zorvick = std::make_shared<zorvick::Zorvick>(std::move(config), state.store);
  state.zorvick->with_external_tokens(auth_required_hook(out_));

  std::string platform_word = platform_word_of(p.platform);
  // The device registry; every change of this computer's device id reaches the desktop.
  state.devices = devices::Devices::create(state.store, p.client_device_id, p.device_name, platform_word,
                                           p.client_version);
  state.devices->set_on_change(
      [out = out_](devices::DeviceChange change) { emit(out, "devices.changed", change.serialize()); });

  // Harness detection reads the process environment; model listing has options of its own.
  platform::EnvSource env = platform::process_env();
  state.models = std::make_shared<harness::HarnessModels>(harness::DetectOptions::create(env),
                                                         std::chrono::seconds(10), std::chrono::seconds(600));

  if (disk->ledger) start_reaping();

  const std::filesystem::path chats_root = p.data_dir / "harness" / "chats";
  start_chat_sweep(chats_root);

  auto workdirs = std::make_shared<workdirs::SyncWorkdirs>(p.data_dir / "harness" / "projects", chats_root,
                                                           state.zorvick, state.devices);
  auto claude = claude_code::ClaudeCodeHarness::create(claude_code::ClaudeCodeConfig::create(env), workdirs);
  state.harness = harness::HarnessManager::create(state.store, std::move(claude), harness::DetectOptions::create(env));

  // Local runs: their events reach the desktop as "local_run.event", delivered cloud input as
  // "notify"; forwards for a session without a run here may resume it.
  auto run_events = start_pump<local_runs::LocalRunEvent>(out_, "local_run.event",
                                                          [](const local_runs::LocalRunEvent& e) { return e.serialize(); });
  local_runs::NotifyHook notify = [out = out_](local_runs::NotificationKind kind, std::optional<std::string> session) {
    emit(out, "notify", json::Object{{"kind", local_runs::to_value(kind)},
                                     {"session_id", session ? json::Value(*session) : json::Value()}});
  };
  state.local_runs = local_runs::LocalRuns::create(state.zorvick, state.store, state.harness, std::move(run_events),
                                                   std::move(notify), p.client_device_id, p.client_version);
  state.local_runs->set_resume_hook([weak = weak_from_this()](std::string session_id) {
    return auto_resume(weak, std::move(session_id));
  });

  // Handoffs: their views reach the desktop as "handoff.event"; they follow the local runs'
  // handoff events and keep standalone sessions that arrive under the chats root.
  auto handoff_events = start_pump<handoff::HandoffEvent>(out_, "handoff.event",
                                                          [](const handoff::HandoffEvent& e) { return e.serialize(); });
  state.handoffs = handoff::Handoffs::create(state.zorvick, state.store, state.devices, state.harness,
                                             state.local_runs, std::move(handoff_events));
  state.handoffs->set_chats_dir(chats_root);

  // Live sync of this computer's folders, each through its own sync remote; its events become
  // "sync.event".
  auto [sync_events, sync_received] = rt::channel<sync_live::SyncEvent>();
  state.live_sync = sync_live::LiveSync::create(
      state.zorvick, state.devices, state.store,
      [zv = state.zorvick](const std::string& folder_id) {
        return std::make_shared<handoff::ZvSyncRemote>(folder_id, zv);
      },
      sync_live::run_folder_inner);
  state.live_sync->set_events(sync_events);
  state.handoffs->set_live(state.live_sync);
  state.sync_once = sync_live::SyncOnce::over_server(state.zorvick, state.devices, state.store, state.live_sync);
  state.sync_once->set_events(sync_events);
  state.handoffs->set_sync_events(sync_events);
  rt::spawn(pump(std::move(sync_received), out_, "sync.event",
                 [](const sync_live::SyncEvent& e) { return e.serialize(); }));

  // The local exec options: the build version, the channel log in "logs", preview logs in
  // "preview-logs".
  local_exec::LocalExecOptions exec_options = local_exec::LocalExecOptions::defaults();
  exec_options.helper_version = std::string(kBuildVersion);
  exec_options.channel.log_dir = p.data_dir / "logs";
  exec_options.preview_restart = p.data_dir / "preview-logs";

  lifecycle_->started(p.data_dir / "logs", kBuildVersion);

  // The local exec service with its credentials task; its session events become
  // "local_exec.event". Its preview restarter is the helper's one.
  state.local_exec = local_exec::LocalExec::create(state.zorvick, state.devices, state.store, chats_root,
                                                   std::move(exec_options));
  state.local_exec->set_mcp_host_factory(local_exec::mcp_host_factory());
  state.local_exec->set_events(start_pump<local_exec::SessionEvent>(
      out_, "local_exec.event", [](const local_exec::SessionEvent& e) { return e.serialize(); }));
  state.preview_restarter = state.local_exec->preview_restarter();
  local_exec::install_file_requests(state.local_exec);

  // Desktop confirmations and, once per sign-in, the exec-record and bridge-event reporters.
  m3::M3Options m3_options;
  m3_options.make_resolver = m3::server_resolvers();
  state.m3 = m3::M3::create(out_, std::move(m3_options));

  // The inventory of skills, plugins and MCP servers, beside the local exec service.
  inventory::InventoryServices inventory_services;
  inventory_services.zorvick = state.zorvick;
  inventory_services.devices = state.devices;
  inventory_services.store = state.store;
  inventory_services.events = out_;
  inventory_services.m3 = state.m3;
  inventory_services.exec = inventory::inventory_exec(state.local_exec);
  inventory_services.policy_exec = inventory::policy_exec(state.local_exec);
  inventory_services.m3_target = state.local_exec;
  state.inventory =
      inventory::Inventory::create(std::move(inventory_services), platform::home_from_env(env).value_or(""));

  // The heartbeat, built here and started by each sign-in.
  state.heartbeat = devices::Heartbeat::create(state.zorvick, state.devices, platform_word, p.client_version);

  state_.set(std::move(state));
  co_return init_reply();
}

}  // namespace tandrel
