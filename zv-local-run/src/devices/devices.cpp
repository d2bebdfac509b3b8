// The device registry: identity, the stored device id per user, registration under one lock,
// and the change hook.

#include "devices/devices.h"

#include "devices/machine_key.h"
#include "devices/signed_in_user.h"
#include "json/object_builder.h"
#include "logging/log.h"
#include "store/store.h"
#include "unicode/text.h"
#include "zorvick/client.h"

namespace devices {

namespace {

// Keeps one server-issued device id per user in the store and obtains it by registering when none
// is there. ensure_registered looks in the store first and takes registration_lock_ only when it
// finds nothing; a forced refresh_registration goes straight to the lock. Both then run
// register_locked, which posts the identity, updates or removes the stored id and calls changed
// when an earlier id was replaced or revoked. hook_m_ guards nothing but the hook pointer.
constexpr std::string_view kLog = "devices";

// For log fields only: a missing id is logged as the word null. The returned view points into the
// given string, which must outlive it.
std::string_view or_null(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "null"; }

}  // namespace

bool is_device_revoked(const zorvick::ZvError& e) {
  if (e.kind() != zorvick::ZvError::Kind::Refused || e.code() != "CONFLICT") return false;
  auto details = e.details();
  // A CONFLICT without details, or with another reason, is not a revocation, so register_locked
  // leaves the stored id in place for it.
  if (!details) return false;
  const json::Value* reason = details->find("reason");
  return reason && reason->is_string() && reason->as_string() == "device_revoked";
}

Devices::Devices(std::shared_ptr<store::SharedStore> store, std::string client_device_id, std::string device_name,
                 std::string platform, std::string client_version)
    : store_(std::move(store)),
      client_device_id_(std::move(client_device_id)),
      device_name_(std::move(device_name)),
      platform_(std::move(platform)),
      client_version_(std::move(client_version)) {}

std::shared_ptr<Devices> Devices::create(std::shared_ptr<store::SharedStore> store, std::string client_device_id,
                                         std::string device_name, std::string platform,
                                         std::string client_version) {
  // The constructor is private, so std::make_shared could not call it. The object must be owned by
  // a shared_ptr because the member coroutines call shared_from_this.
  return std::shared_ptr<Devices>(new Devices(std::move(store), std::move(client_device_id),
                                              std::move(device_name), std::move(platform),
                                              std::move(client_version)));
}

void Devices::set_on_change(ChangeHook hook) {
  // An empty function is stored as a null pointer, so changed has just the pointer to test.
  auto next = hook ? std::make_shared<const ChangeHook>(std::move(hook)) : nullptr;
  std::shared_ptr<const ChangeHook> old;
  {
    std::lock_guard lock(hook_m_);
    // Destroying a hook runs the destructors of whatever it captured. If one of them called
    // set_on_change while hook_m_ was held, it would lock a non-recursive mutex twice.
    old = std::exchange(on_change_, std::move(next));
  }
  // `old` is released here, outside the lock.
}

void Devices::changed(DeviceChange change) {
  logging::warn(kLog, "registered device changed",
                {{"reason", DeviceChange::to_word(change.reason)},
                 {"device_id", or_null(change.device_id)},
                 {"previous_device_id", or_null(change.previous_device_id)}});
  std::shared_ptr<const ChangeHook> hook;
  {
    std::lock_guard lock(hook_m_);
    // The copied pointer keeps the hook alive while it runs, even if set_on_change replaces it
    // meanwhile. An old hook may therefore still be running after set_on_change has returned.
    hook = on_change_;
  }
  // Outside every lock, so the hook may call back into the registry.
  if (hook) (*hook)(std::move(change));
}

std::string Devices::key_device(std::string_view user_id) { return "sync_device:" + std::string(user_id); }

std::string Devices::key_path(std::string_view user_id, std::string_view folder_id) {
  // User "u1" and folder "f2" give "sync_folder_path:u1:f2". Changing this form would leave paths
  // stored earlier unfound.
  std::string key = "sync_folder_path:";
  key.append(user_id).append(":").append(folder_id);
  return key;
}

namespace {

// A stored text value; a failed read counts as none.
boost::asio::awaitable<std::optional<std::string>> stored_text(std::shared_ptr<store::SharedStore> store,
                                                               std::string key) {
  auto reading = store->run([key = std::move(key)](store::Store& s) -> std::optional<std::string> {
    auto got = s.get<std::string>(key);
    // To ensure_registered a failed read looks the same as no id, so it goes on to register.
    if (!got) return std::nullopt;
    return std::move(*got);
  });
  co_return co_await std::move(reading);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> Devices::stored_device(std::string user_id) {
  return stored_text(store_, key_device(user_id));
}

boost::asio::awaitable<std::optional<std::string>> Devices::stored_path(std::string user_id, std::string folder_id) {
  return stored_text(store_, key_path(user_id, folder_id));
}

json::Value Devices::register_body(std::string_view user_id) const {
  json::ObjectBuilder body(5);
  body.add("client_device_id", client_device_id_)
      .add("name", device_name_)
      .add("platform", platform_)
      .add("client_version", client_version_);
  // Blank space around the id does not change the key: " u1 " and "u1" give the same one, and an
  // id of spaces alone gives none. An id that is not valid UTF-8 is used untrimmed.
  std::string_view user = unicode::is_utf8(user_id) ? unicode::trim(user_id) : user_id;
  if (!user.empty()) {
    if (const auto& uuid = hardware::process_machine_uuid()) body.add("hardware_key", hardware::key(*uuid, user));
  }
  return body.take();
}

Devices::Task<std::string> Devices::register_locked(Zv zv, std::string user_id) {
  // Keeps the registry alive while this coroutine is suspended, since it uses members after each
  // wait.
  auto self = shared_from_this();
  auto reading = stored_device(user_id);
  // Read before the request, because a successful answer overwrites the stored id and the
  // comparison below needs the old one.
  std::optional<std::string> previous = co_await std::move(reading);
  auto post = zv->request(zorvick::Method::Post, std::string("/v1/devices"), register_body(user_id));
  auto answer = co_await std::move(post);
  if (!answer) {
    // Forgetting the id makes the next ensure_registered send a new registration. The caller still
    // gets the refusal as an error, and other failures leave the stored id alone.
    if (previous && is_device_revoked(answer.error())) {
      auto removing = store_->run([key = key_device(user_id)](store::Store& s) { (void)s.remove(key); });
      co_await std::move(removing);
      changed(DeviceChange{std::nullopt, previous, DeviceChange::Reason::Revoked});
    }
    co_return std::unexpected(DevError(std::move(answer.error())));
  }
  auto device = Device::from_value(*answer);
  if (!device) {
    logging::warn(kLog, "unreadable device registration answer",
                  {{"err", device.error().message}, {"at", device.error().where}});
    co_return std::unexpected(DevError(zorvick::ZvError::unexpected_response()));
  }
  auto storing = store_->run(
      [key = key_device(user_id), id = device->device_id](store::Store& s) { (void)s.put(key, id); });
  co_await std::move(storing);
  // With "d1" stored and "d2" answered, the hook hears of a switch from "d1" to "d2". A first
  // registration, or "d1" answered again, reports nothing. The store write comes first, so a hook
  // that reads the store looks after the update.
  if (previous && *previous != device->device_id) {
    changed(DeviceChange{device->device_id, previous, DeviceChange::Reason::Switched});
  }
  co_return std::move(device->device_id);
}

Devices::Task<std::string> Devices::ensure_registered(Zv zv) {
  auto self = shared_from_this();
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  // A stored id is trusted as it is: this path costs no request and no lock.
  auto reading = stored_device(*user);
  if (auto id = co_await std::move(reading)) co_return std::move(*id);

  auto locking = registration_lock_.lock();
  // The guard is held across the waits until this coroutine ends, so the next waiter rereads the
  // store after the id has been written. A std::mutex would not do here, as a coroutine may resume
  // on another thread.
  rt::Mutex::Guard guard = co_await std::move(locking);
  auto rereading = stored_device(*user);
  if (auto id = co_await std::move(rereading)) co_return std::move(*id);  // registered while we waited
  auto registering = register_locked(zv, *user);
  auto registered = co_await std::move(registering);
  if (registered) logging::info(kLog, "device registered", {{"device_id", *registered}});
  co_return registered;
}

Devices::Task<std::string> Devices::refresh_registration(Zv zv, bool force) {
  auto self = shared_from_this();
  // This branch returns before the lock is taken below, because ensure_registered takes the same
  // lock itself.
  if (!force) {
    auto ensuring = ensure_registered(zv);
    co_return co_await std::move(ensuring);
  }
  auto who = user_id(*zv);
  auto user = co_await std::move(who);
  if (!user) co_return std::unexpected(DevError(std::move(user.error())));
  auto locking = registration_lock_.lock();
  rt::Mutex::Guard guard = co_await std::move(locking);
  // Nothing is reread after the wait for the lock, so two forced callers send two requests, one
  // after the other.
  auto registering = register_locked(zv, std::move(*user));
  co_return co_await std::move(registering);
}

}  // namespace devices
