// "session_import.list", "session_import.prepare" and "session_import.pack": the params and
// source checks in the request task, the file work as one task of the blocking pool.

#include <exception>

#include "methods/methods.h"
#include "params/import_params.h"
#include "rt/runtime.h"
#include "session_import/cshare/package.h"
#include "session_import/listing.h"
#include "session_import/prepare.h"
#include "session_import/source.h"

namespace tandrel::methods {

namespace {

using session_import::ImportError;
using session_import::Source;

RpcError no_root(Source s) {
  return RpcError("NOT_FOUND", std::string(s.wire_name()) + " session directory not found");
}

// Brings the result of pack or prepare into the reply type: a value is moved through, an
// ImportError becomes an RpcError by way of reason_details.
MethodResult from_import(std::expected<json::Value, ImportError> r) {
  if (r) return std::move(*r);
  return std::unexpected(rpc_error::reason_details(r.error()));
}

// Runs `work` on the blocking pool; a task that fails instead of answering is "READ_FAILED"
// with the failure's text.
template <class F>
awaitable<MethodResult> on_blocking_pool(F work) {
  // There are two layers of catch. The inner one turns an exception from `work` into a value while
  // still on the pool; the outer one covers a failure to start the task or to await it. Both give
  // "READ_FAILED", and both take only exceptions derived from std::exception.
  try {
    auto run = rt::spawn_blocking([work = std::move(work)]() mutable -> MethodResult {
      try {
        return work();
      } catch (const std::exception& e) {
        return std::unexpected(RpcError("READ_FAILED", e.what()));
      }
    });
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError("READ_FAILED", e.what()));
  }
}

awaitable<MethodResult> list(const json::Value& params) {
  // The record itself is optional, so there are two things to test: `!p` means the params could
  // not be read, while an empty `*p` means no record was given. In the second case Source::parse
  // receives nullopt, just as when the record has no source.
  auto p = parse_params<std::optional<SessionImportListParams>>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  auto source = Source::parse(*p ? (*p)->source : std::nullopt);
  if (!source) co_return std::unexpected(rpc_error::reason_details(source.error()));
  auto root = Source::root(*source);
  if (!root) co_return std::unexpected(no_root(*source));
  const bool codex = *source == Source::Codex;
  // The lambda takes its own copy of the root and a plain flag, so the pool task refers to nothing
  // in this coroutine's frame.
  auto run = on_blocking_pool([root = *root, codex]() -> MethodResult {
    return codex ? session_import::list_codex(root) : session_import::list(root);
  });
  co_return co_await std::move(run);
}

// The source comes from the session id, not from a param of its own. The root is looked up before
// the Codex check, so "session_import.prepare" with a Codex id answers "NOT_FOUND" when that
// source has no root, and "INVALID_ARGUMENT" only when it has one.
awaitable<MethodResult> prepare_or_pack(std::string_view method, const json::Value& params) {
  auto p = parse_params<SessionImportPrepareParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  const Source source = Source::of_id(p->id);
  auto root = Source::root(source);
  if (!root) co_return std::unexpected(no_root(source));
  // Every name other than "session_import.pack" counts as prepare from here on.
  const bool pack = method == "session_import.pack";
  if (!pack && source == Source::Codex) {
    co_return std::unexpected(RpcError(
        "INVALID_ARGUMENT",
        "prepare only supports Claude Code sessions; use session_import.pack for Codex"));
  }
  auto run = on_blocking_pool([root = *root, id = p->id, out = p->out_dir, pack]() {
    return from_import(pack ? session_import::pack(root, id, out)
                            : session_import::prepare(root, id, out));
  });
  co_return co_await std::move(run);
}

}  // namespace

// Only list is recognised by name here; whatever else arrives goes to prepare_or_pack and does not
// end in unknown_method. The caller must therefore pass only the three names of this family.
awaitable<MethodResult> session_import_call(std::string_view method, const json::Value& params) {
  if (method == "session_import.list") {
    auto call = list(params);
    co_return co_await std::move(call);
  }
  auto call = prepare_or_pack(method, params);
  co_return co_await std::move(call);
}

}  // namespace tandrel::methods
