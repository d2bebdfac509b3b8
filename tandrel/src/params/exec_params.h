// Params of the "local_exec." and "inventory." methods ("local_exec.prepare", "start" and
// "revoke" read SessionIdParams of service_params.h). Range and word checks are the handlers'.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "zv_discovery/item_key.h"

namespace tandrel {

// A plain struct holding the values and a json_record that maps JSON keys to its members, the
// pattern the other records here share. parse_params fills it before the handler runs, by key from
// an object or by position from an array. A required member that is absent refuses the request, an
// optional one stays nullopt and a defaulted one keeps its initializer.
struct LocalExecCancelParams {
  std::string session_id;
  // Left out, this stays nullopt, which the handler can tell apart from an id sent as an empty
  // string.
  std::optional<std::string> request_id;
  bool kill_background = false;

  // A friend defined inside the class is found only through its argument: the record type inside
  // json::tag brings this function into lookup. Without the tag parameter no caller could reach
  // it.
  friend auto json_record(json::tag<LocalExecCancelParams>) {
    // The order listed here is also the order of the array form, so ["s1", "r1", true] sets
    // session_id, request_id and kill_background. Moving or inserting an entry changes what such
    // requests mean.
    return json::record("P", json::required("session_id", &LocalExecCancelParams::session_id),
                        json::optional("request_id", &LocalExecCancelParams::request_id),
                        json::defaulted("kill_background", &LocalExecCancelParams::kill_background));
  }
};

struct SetWorkdirParams {
  std::string project_id;
  std::filesystem::path path;

  friend auto json_record(json::tag<SetWorkdirParams>) {
    return json::record("P", json::required("project_id", &SetWorkdirParams::project_id),
                        json::required("path", &SetWorkdirParams::path));
  }
};

struct AddDirParams {
  std::string project_id;
  std::filesystem::path path;
  // Defaulted rather than optional, so a request without a note and one with an empty note look
  // the same to the handler.
  std::string note;

  friend auto json_record(json::tag<AddDirParams>) {
    return json::record("P", json::required("project_id", &AddDirParams::project_id),
                        json::required("path", &AddDirParams::path),
                        json::defaulted("note", &AddDirParams::note));
  }
};

// Removal names the directory by source_id within the project, not by the path that AddDirParams
// takes.
struct RemoveDirParams {
  std::string project_id;
  std::string source_id;

  friend auto json_record(json::tag<RemoveDirParams>) {
    return json::record("P", json::required("project_id", &RemoveDirParams::project_id),
                        json::required("source_id", &RemoveDirParams::source_id));
  }
};

struct ListDirsParams {
  std::string project_id;

  friend auto json_record(json::tag<ListDirsParams>) {
    return json::record("P", json::required("project_id", &ListDirsParams::project_id));
  }
};

// "path" is a plain string here (not a path kind): the handler interprets it with the scope.
struct AuthorizeParams {
  std::string session_id;
  std::optional<std::string> scope;
  std::optional<std::string> path;

  friend auto json_record(json::tag<AuthorizeParams>) {
    return json::record("P", json::required("session_id", &AuthorizeParams::session_id),
                        json::optional("scope", &AuthorizeParams::scope),
                        json::optional("path", &AuthorizeParams::path));
  }
};

struct ConfirmAnswerParams {
  std::string id;
  // Required although it has an initializer: an answer without "allow" is refused and never read
  // as a denial.
  bool allow = false;

  friend auto json_record(json::tag<ConfirmAnswerParams>) {
    return json::record("P", json::required("id", &ConfirmAnswerParams::id),
                        json::required("allow", &ConfirmAnswerParams::allow));
  }
};

struct PreviewRestartParams {
  std::string session_id;
  // Signed 64-bit and unchecked here, so 0, -1 or 70000 all pass the reader; the handler has to
  // test the range before narrowing it to a port number.
  std::int64_t port = 0;
  // Absent is nullopt, while an explicit 0 arrives as 0. A negative number also gets this far.
  std::optional<std::int64_t> wait_seconds;

  friend auto json_record(json::tag<PreviewRestartParams>) {
    return json::record("P", json::required("session_id", &PreviewRestartParams::session_id),
                        json::required("port", &PreviewRestartParams::port),
                        json::optional("wait_seconds", &PreviewRestartParams::wait_seconds));
  }
};

struct InventoryListParams {
  // No status leaves nullopt, so {} is a valid request. A word that is sent arrives unjudged.
  std::optional<std::string> status;

  friend auto json_record(json::tag<InventoryListParams>) {
    return json::record("P", json::optional("status", &InventoryListParams::status));
  }
};

struct ScanResultsParams {
  // A request without params is read as an empty object, which leaves this false; a rescan has to
  // be asked for.
  bool rescan = false;

  friend auto json_record(json::tag<ScanResultsParams>) {
    return json::record("P", json::defaulted("rescan", &ScanResultsParams::rescan));
  }
};

struct InventorySyncSetParams {
  // Required, so an empty request is refused and cannot switch the setting off through the
  // initializer.
  bool enabled = false;

  friend auto json_record(json::tag<InventorySyncSetParams>) {
    return json::record("P", json::required("enabled", &InventorySyncSetParams::enabled));
  }
};

// Both lists keep the request's order and repetitions; the handler refuses two empty lists.
struct SyncSelectedParams {
  std::vector<zv_discovery::ItemKey> add;
  std::vector<zv_discovery::ItemKey> remove;

  friend auto json_record(json::tag<SyncSelectedParams>) {
    return json::record("P", json::defaulted("add", &SyncSelectedParams::add),
                        json::defaulted("remove", &SyncSelectedParams::remove));
  }
};

struct ItemSetEnabledParams {
  std::string item_id;
  bool enabled = false;

  friend auto json_record(json::tag<ItemSetEnabledParams>) {
    return json::record("P", json::required("item_id", &ItemSetEnabledParams::item_id),
                        json::required("enabled", &ItemSetEnabledParams::enabled));
  }
};

struct PromoteParams {
  std::string item_id;
  // Stays false unless the request sends true, so {"item_id": "a"} reaches the handler with no
  // acknowledgement and an empty secret_bindings map.
  bool acknowledge_hooks = false;
  std::map<std::string, std::string> secret_bindings;  // in key order, not the request's

  friend auto json_record(json::tag<PromoteParams>) {
    return json::record("P", json::required("item_id", &PromoteParams::item_id),
                        json::defaulted("acknowledge_hooks", &PromoteParams::acknowledge_hooks),
                        json::defaulted("secret_bindings", &PromoteParams::secret_bindings));
  }
};

}  // namespace tandrel
