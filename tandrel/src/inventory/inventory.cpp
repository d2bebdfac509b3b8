// The inventory service object: construction, the scan roots, notifications, identity and
// server items, the one-time M3 installation, sign-in and sign-out.

#include "inventory/inventory.h"

#include "devices/devices.h"
#include "emit.h"
#include "inventory/install_m3.h"
#include "inventory/rpc.h"
#include "json/members.h"
#include "logging/log.h"
#include "m3/m3.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "sync_live/watcher.h"
#include "zorvick/client.h"
#include "zorvick/errors.h"
#include "zorvick/request_path.h"

namespace inventory {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tandrel::RpcError;

namespace {

constexpr const char* kLog = "inventory";
constexpr const char* kUserAgent = "tandrel/0.1.0+0150";

// The policy task looks the identity up through this, so the installer does not keep the
// inventory alive.
class WeakIdentity : public IdentitySource {
 public:
  explicit WeakIdentity(std::weak_ptr<Inventory> w) : w_(std::move(w)) {}
  asio::awaitable<std::expected<Identity, RpcError>> identity() override {
    auto self = w_.lock();
    if (!self) co_return std::unexpected(RpcError("INTERNAL", "the inventory is gone"));
    auto looking = self->identity();
    co_return co_await std::move(looking);
  }

 private:
  std::weak_ptr<Inventory> w_;
};


}  // namespace

RpcError sync_off() {
  return RpcError("INVENTORY_SYNC_OFF", "Sync Skills and MCP is not turned on for this computer");
}

Inventory::Inventory(InventoryServices services, std::string home, InventoryOptions options)
    : s_(std::move(services)), options_(std::move(options)), families_(zv_discovery::manifest::builtin_rules()) {
  roots_.home = fs::path(home);
  auto built = proxy::client_builder().user_agent(kUserAgent).build();
  client_ = built ? std::move(*built) : std::make_shared<net::HttpClient>(net::HttpClient::Settings{});
}

Inventory::~Inventory() = default;

std::shared_ptr<Inventory> Inventory::create(InventoryServices services, std::string home, InventoryOptions options) {
  auto inv = std::shared_ptr<Inventory>(new Inventory(std::move(services), std::move(home), std::move(options)));
  auto [tx, rx] = rt::channel<std::string>();
  inv->stale_tx_ = std::move(tx);
  if (rt::Runtime::current_if_any() != nullptr) {
    rt::spawn(inventory_stale::rescan_loop(inv->options_.stale_quiet, inv->options_.stale_gap, inv->options_.clock,
                                           std::move(rx), inv));
  }
  return inv;
}

ScanRoots Inventory::ctx() const {
  std::shared_lock lock(roots_m_);
  return roots_;
}

void Inventory::event(json::Value payload) { tandrel::emit(s_.events, "inventory.event", std::move(payload)); }

RpcError signed_out() { return rpc(zorvick::ZvError::not_signed_in()); }

asio::awaitable<std::expected<Identity, RpcError>> Inventory::identity() {
  auto looking = identity_since(signin_epoch());
  co_return co_await std::move(looking);
}

asio::awaitable<std::expected<Identity, RpcError>> Inventory::identity_since(std::uint64_t epoch) {
  const fs::path home = ctx().home;
  if (home.empty() || !home.is_absolute()) co_return std::unexpected(RpcError("NO_HOME", "user home directory is unknown"));
  auto queueing = identity_lock_.lock();
  auto one_lookup = co_await std::move(queueing);
  {
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    if (!current(epoch)) co_return std::unexpected(signed_out());
    if (state_.workspace_id && state_.machine_id) co_return Identity{*state_.workspace_id, *state_.machine_id};
  }
  auto finding = devices::current_device(s_.devices, s_.zorvick);
  std::optional<std::string> device = co_await std::move(finding);
  if (!device) {
    co_return std::unexpected(RpcError("DEVICE_NOT_REGISTERED", "This computer isn't registered as a device yet"));
  }
  auto asking = s_.zorvick->request(zorvick::Method::Get, "/v1/me");
  auto me = co_await std::move(asking);
  if (!me) co_return std::unexpected(rpc(me.error()));
  const std::string* ws = json::string_member(*me, "workspace_id");
  if (ws == nullptr) co_return std::unexpected(RpcError("NOT_FOUND", "This account doesn't have a workspace yet"));
  const std::string workspace = *ws;

  auto listing = s_.zorvick->request(zorvick::Method::Get,
                                     "/v1/machines?workspace_id=" + zorvick::query_value(workspace));
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(rpc(listed.error()));
  std::optional<std::string> machine;
  if (const json::Value* machines = listed->find("machines"); machines && machines->is_array()) {
    for (const auto& m : machines->as_array()) {
      const std::string* dev = json::string_member(m, "device_id");
      if (dev == nullptr || *dev != *device) continue;
      if (const std::string* id = json::string_member(m, "machine_id")) machine = *id;
      break;  // the first entry of this device decides
    }
  }
  if (!machine) {
    co_return std::unexpected(
        RpcError("MACHINE_NOT_FOUND", "The platform doesn't have a machine for this computer yet"));
  }
  {
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    // A sign-out meanwhile: the answer was the last account's, so nothing of it is kept or used.
    if (!current(epoch)) co_return std::unexpected(signed_out());
    state_.workspace_id = workspace;
    state_.machine_id = *machine;
  }
  install_m3(*machine, epoch);
  co_return Identity{workspace, *machine};
}

asio::awaitable<std::expected<json::Value, RpcError>> Inventory::server_items(std::optional<std::string> status) {
  const std::uint64_t epoch = signin_epoch();
  auto looking = identity_since(epoch);
  auto id = co_await std::move(looking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  std::string path = "/v1/inventory?workspace_id=" + zorvick::query_value(id->workspace_id) +
                     "&machine_id=" + zorvick::query_value(id->machine_id);
  if (status) path += "&status=" + zorvick::query_value(*status);
  auto asking = s_.zorvick->request(zorvick::Method::Get, std::move(path));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(rpc(answer.error()));
  const bool on = sync_enabled_of(*answer, id->machine_id);
  {
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    if (!current(epoch)) co_return std::unexpected(signed_out());
    state_.sync_enabled = on;
  }
  auto array_of = [&](std::string_view key) {
    const json::Value* v = answer->find(key);
    return v && v->is_array() ? *v : json::Value(json::Array{});
  };
  json::Object out;
  out.push_back("machine_id", id->machine_id);
  out.push_back("workspace_id", id->workspace_id);
  out.push_back("sync_enabled", on);
  out.push_back("items", array_of("items"));
  out.push_back("machines", array_of("machines"));
  co_return json::Value(std::move(out));
}

void Inventory::install_m3(const std::string& machine_id, std::uint64_t epoch) {
  std::lock_guard lock(m3_m_);
  // The sign-out raises the count before it takes this lock to take M3 back.
  if (!current(epoch) || !s_.m3 || !s_.m3_target || !s_.policy_exec) return;
  if (!m3_installer_) {
    M3Installer::Parts parts;
    parts.m3 = s_.m3;
    parts.client = s_.zorvick;
    parts.target = s_.m3_target;
    parts.identity = std::make_shared<WeakIdentity>(weak_from_this());
    parts.exec = s_.policy_exec;
    parts.home = [weak = weak_from_this()] {
      auto self = weak.lock();
      return self ? self->ctx().home.string() : std::string();
    };
    m3_installer_ = std::make_unique<M3Installer>(std::move(parts));
  }
  m3_installer_->install(machine_id);
}

void Inventory::set_archive_resolver(std::optional<local_exec::ArchiveResolver> resolver) {
  if (s_.exec) s_.exec->set_archive_resolver(std::move(resolver));
}

void Inventory::on_signed_in() {
  retry_policy();
  // One sign-in task at a time: credentials that arrive while it runs make it go round once
  // more (a completed sequence ends at once), so concurrent updates never run it side by side
  // and a sign-in after a sign-out is not lost behind a task of the last account.
  signin_again_.store(true);
  if (signin_running_.exchange(true)) return;
  rt::spawn([](std::shared_ptr<Inventory> self) -> asio::awaitable<void> {
    for (;;) {
      while (self->signin_again_.exchange(false)) {
        auto running = self->signed_in_task();
        co_await std::move(running);
      }
      self->signin_running_.store(false);
      // A request that came between the last round and the flag's release.
      if (!self->signin_again_.load() || self->signin_running_.exchange(true)) co_return;
    }
  }(shared_from_this()));
}

asio::awaitable<void> Inventory::signed_in_task() {
  // Every step below belongs to this sign-in: once it has ended, none of them publishes.
  const std::uint64_t epoch = signin_epoch();
  {
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    if (state_.signed_in_done) co_return;
  }
  auto looking = identity_since(epoch);
  auto id = co_await std::move(looking);
  if (!id) co_return;
  auto asking = s_.zorvick->request(zorvick::Method::Get, "/v1/inventory?workspace_id=" +
                                                              zorvick::query_value(id->workspace_id) +
                                                              "&machine_id=" + zorvick::query_value(id->machine_id));
  auto answer = co_await std::move(asking);
  if (!answer) {
    logging::info(kLog, "读不到清单状态：" + code(answer.error()));
    co_return;
  }
  auto merging = sync_selection(id->machine_id, *answer, epoch);
  (void)co_await std::move(merging);
  const bool on = sync_enabled_of(*answer, id->machine_id);
  {
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    if (state_.signed_in_done || !current(epoch)) co_return;
    state_.signed_in_done = true;
    state_.sync_enabled = on;
  }
  if (!on) co_return;
  auto reporting = report(true, epoch);
  auto outcome = co_await std::move(reporting);
  // A report that found sync turned off on the server leaves the watch stopped.
  if (outcome && outcome->find("outcome")->as_string() == "sync_disabled") co_return;
  watch(epoch);
}

asio::awaitable<void> Inventory::on_signed_out() {
  {
    // Raised under the state lock, which no holder keeps across a server's answer: a step of
    // the ended sign-in either published before this (and is undone below) or sees the new
    // count under the same lock and publishes nothing.
    auto locking = lock_state();
    auto guard = co_await std::move(locking);
    signout_count_.fetch_add(1);
    state_ = InventoryState{};
  }
  unwatch();
  set_archive_resolver(std::nullopt);
  if (s_.exec) s_.exec->stop_discovery();
  std::lock_guard lock(m3_m_);
  if (m3_installer_) {
    m3_installer_->sign_out();
  } else if (s_.m3) {
    s_.m3->sign_out(s_.m3_target.get());
  }
}

}  // namespace inventory
