// The device methods: thin layers over the device registry, each awaiting one registry call
// and mapping its failure with dev_err.

#include "dev_err.h"
#include "devices/devices.h"
#include "json/object_builder.h"
#include "inventory/inventory.h"
#include "methods/methods.h"
#include "params/parse_params.h"
#include "params/service_params.h"

namespace tandrel::methods {

namespace {

// Answers the "devices." methods: devices picks a handler by name and returns its result
// unchanged. It first checks that the registry exists, and the handlers rely on that when they use
// state.devices without a test of their own. Each handler turns the registry's outcome into the
// reply object or a method error.
awaitable<MethodResult> list(const HelperState& state) {
  auto listing = state.devices->list_devices(state.zorvick);
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(dev_err(std::move(rows.error())));
  co_return json::ObjectBuilder(1).add("devices", devices::DeviceRow::list_to_value(*rows)).take();
}

awaitable<MethodResult> local(const HelperState& state) {
  auto looking = devices::local_device(state.devices, state.zorvick);
  // The device comes back as a plain value rather than an expected, so this handler has no error
  // branch.
  devices::LocalDevice device = co_await std::move(looking);
  co_return device.serialize();
}

awaitable<MethodResult> register_device(const HelperState& state, const json::Value& params) {
  // Unreadable params are no error here: they mean no forced registration.
  auto read = parse_params<DevicesRegisterParams>(params);
  // read is tested first because refresh exists only when the params were parsed.
  bool force = read && read->refresh;
  auto registering = state.devices->refresh_registration(state.zorvick, force);
  auto id = co_await std::move(registering);
  if (!id) co_return std::unexpected(dev_err(std::move(id.error())));
  // A registered computer can now learn its machine policy.
  if (state.inventory) state.inventory->retry_policy();
  co_return json::ObjectBuilder(1).add("device_id", *id).take();
}

awaitable<MethodResult> revoke(const HelperState& state, const json::Value& params) {
  auto read = parse_params<DevicesRevokeParams>(params);
  // Unlike in register_device, unreadable params end the call here, before the registry is asked:
  // without a device id there is nothing to revoke.
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto revoking = state.devices->revoke(state.zorvick, std::move(read->device_id));
  auto done = co_await std::move(revoking);
  if (!done) co_return std::unexpected(dev_err(std::move(done.error())));
  co_return json::Object{};
}

}  // namespace

awaitable<MethodResult> devices(Helper&, const HelperState& state, std::string_view method,
                                const json::Value& params) {
  // Tested before the name, so without a registry even a misspelt method gets the INTERNAL error
  // of not_built and not METHOD_NOT_FOUND.
  if (!state.devices) co_return std::unexpected(not_built(method));
  if (method == "devices.list") {
    auto call = list(state);
    co_return co_await std::move(call);
  }
  if (method == "devices.local") {
    auto call = local(state);
    co_return co_await std::move(call);
  }
  if (method == "devices.register") {
    auto call = register_device(state, params);
    co_return co_await std::move(call);
  }
  if (method == "devices.revoke") {
    auto call = revoke(state, params);
    co_return co_await std::move(call);
  }
  co_return std::unexpected(unknown_method(method));
}

}  // namespace tandrel::methods
