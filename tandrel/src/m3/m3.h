// The host's object for what cloud sessions use here besides plain tools: the desktop
// confirmations, the bridge events of local MCP servers, and per sign-in the two reporters
// (exec records, bridge events) and the hook handed to the local exec service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/value.h"
#include "local_exec/m3_hook.h"
#include "local_exec/records/exec_records.h"
#include "m3/bridge_events.h"
#include "m3/confirms.h"
#include "rt/cancel.h"
#include "rt/clock.h"
#include "rt/queue.h"
#include "zv_helper/bridge.h"

namespace zorvick {
class Zorvick;
}

namespace m3 {

// The MCP servers of the local inventory that sessions may open, replaced whole.
using McpItems = zv_helper::bridge::McpItems;

// The item list that every resolver made from one M3 reads: replaced whole under its mutex,
// so each lookup sees the old list or the new one, never a mix.
class SharedItems {
 public:
  void set(McpItems items);
  McpItems get() const;

 private:
  mutable std::mutex m_;
  McpItems items_;
};

// Posts one bridge-event report; true when the server took it.
using EventPoster = std::function<boost::asio::awaitable<bool>(json::Value)>;
// Makes one session's MCP resolver over the shared items and the sign-in's event queue.
using ResolverMaker =
    std::function<local_exec::ResolverPair(std::shared_ptr<SharedItems> items, std::shared_ptr<EventQueue> events)>;

struct M3Options {
  std::shared_ptr<rt::Clock> clock = rt::system_clock();
  std::chrono::milliseconds confirm_timeout{60'000};
  std::chrono::milliseconds report_period{30'000};
  std::function<double()> rand01;  // the exec-records reporter's jitter
  ResolverMaker make_resolver;     // none: sessions get no MCP resolver
};

class M3 : public std::enable_shared_from_this<M3> {
 public:
  static std::shared_ptr<M3> create(rt::Sender<json::Value> out, M3Options options = {});

  void set_items(McpItems items);
  McpItems items() const;
  const std::shared_ptr<SharedItems>& shared_items() const { return items_; }
  Confirms& confirms() { return *confirms_; }
  // The session's desktop route: "local_exec.confirm" with its id, the home folder shortened
  // to "~", a 60-s limit.
  local_exec::DesktopConfirm desktop_confirm(const std::string& session_id, const std::string& home);

  // Once per sign-in, in this order: the hook for the local exec service, the bridge-event
  // reporter, the exec-records queue with its reporter.
  void install(local_exec::M3Target& target, const std::string& machine_id, const std::string& home);
  void run_reporter(EventPoster poster);
  void install_exec_records(local_exec::M3Target& target, local_exec::RecordPoster poster,
                            local_exec::TextMasker mask = {}, local_exec::Summarizer summarize = {});

  // The sign-out: the hook is taken back, the items cleared, and that sign-in's reporters end
  // with what they hold dropped, so nothing made under one account is posted under the next.
  void sign_out(local_exec::M3Target* target);

  // The current sign-in's bridge events and exec records (none before install).
  std::shared_ptr<EventQueue> events() const;
  std::shared_ptr<local_exec::ExecRecords> exec_records() const;

 private:
  M3(rt::Sender<json::Value> out, M3Options options);

  struct SignIn {
    rt::CancelToken cancel;
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::shared_ptr<local_exec::ExecRecords> records;
  };
  std::shared_ptr<SignIn> current_or_new();

  static boost::asio::awaitable<void> bridge_reporter(std::weak_ptr<M3> m3, std::shared_ptr<SignIn> signin,
                                                      EventPoster poster, std::shared_ptr<rt::Clock> clock,
                                                      std::chrono::milliseconds period);

  rt::Sender<json::Value> out_;
  M3Options options_;
  std::shared_ptr<Confirms> confirms_;
  const std::shared_ptr<SharedItems> items_ = std::make_shared<SharedItems>();
  mutable std::mutex m_;
  std::shared_ptr<SignIn> signin_;
};

// Each session's resolver is the bridge's: the shared items, this sign-in's event queue.
ResolverMaker server_resolvers();

// The exec-record sender: POST "/machine/v1/exec-records"; the client error's text on failure.
local_exec::RecordPoster exec_record_sender(std::shared_ptr<zorvick::Zorvick> client);
// POST "/machine/v1/mcp-bridge-events".
EventPoster bridge_event_sender(std::shared_ptr<zorvick::Zorvick> client);

}  // namespace m3
