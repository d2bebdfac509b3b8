// Notifications to the desktop: {"event","data"} lines on the outbound queue, sent directly,
// through hooks, or by a pump task per service event queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "rt/queue.h"
#include "rt/runtime.h"

namespace tandrel {

// Queues {"event": name, "data": payload}; dropped silently once the writer has ended.
void emit(const rt::Sender<json::Value>& out, std::string_view event, json::Value data);

// Forwards every event of `events` as a notification named `name` until all its senders are
// gone. `to_json` turns one event into its payload.
template <class Event, class ToJson>
boost::asio::awaitable<void> pump(rt::Receiver<Event> events, rt::Sender<json::Value> out, std::string name,
                                  ToJson to_json) {
  for (;;) {
    auto next = events.pop();
    std::optional<Event> e = co_await std::move(next);
    if (!e) co_return;
    emit(out, name, to_json(*e));
  }
}

// Makes an event queue and starts its pump; returns the sender the service reports through.
template <class Event, class ToJson>
rt::Sender<Event> start_pump(const rt::Sender<json::Value>& out, std::string name, ToJson to_json) {
  auto [tx, rx] = rt::channel<Event>();
  rt::spawn(pump<Event, ToJson>(std::move(rx), out, std::move(name), std::move(to_json)));
  return std::move(tx);
}

// The "auth.required" hook: emits {} each time it is called.
std::function<void()> auth_required_hook(rt::Sender<json::Value> out);

}  // namespace tandrel
