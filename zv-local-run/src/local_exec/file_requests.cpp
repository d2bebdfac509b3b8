// The file-request poll loop, its waits, and the answer of each request.

#include "local_exec/file_requests.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "devices/devices.h"
#include "json/members.h"
#include "local_exec/fileops/commits.h"
#include "local_exec/fileops/files.h"
#include "local_exec/folders/grants.h"
#include "local_exec/local_exec.h"
#include "logging/log.h"
#include "rt/backoff.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "zorvick/client.h"

namespace local_exec {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fetches file requests by long poll and posts one result for each. install_file_requests ties the
// service to LocalExec, whose starter calls ensure() to launch poll_loop. The loop waits for a
// device id, polls, and spawns an answer task per request without waiting for it. Each task takes
// a semaphore permit, finds a folder, runs the operation on the blocking pool and posts the
// outcome, failures included. The loop holds the service only weakly while it waits, whereas an
// answer holds it strongly, so started work outlives stop().
constexpr std::string_view kLog = "local_files";
constexpr auto kFirstWait = 3s;
constexpr auto kNoDeviceWait = 15s;
constexpr auto kQuickEmptyWait = 2s;
constexpr auto kGoneWait = 300s;

json::Value serve_by_op(const fs::path& folder, const fs::path& home, const FileRequest& request) {
  // Both commit queries go to one server; any other op, known or not, is left to files::serve.
  if (request.op == "commits" || request.op == "commit") return commits::serve(folder, home, request);
  return files::serve(folder, home, request);
}

// The answer in its folder, or the failure "internal" when the job ends abnormally.
asio::awaitable<json::Value> run_op(const FileRequestEnv& env, fs::path folder, const FileRequest& request) {
  auto serve = env.serve ? env.serve : serve_by_op;
  // The job owns copies of the folder, home and request, so nothing on the pool thread refers back
  // to this coroutine. An exception is turned into an empty result there and becomes a failure
  // answer below, so the request still gets a reply.
  auto job = [serve, folder = std::move(folder), home = env.home, request]() -> std::optional<json::Value> {
    try {
      return serve(folder, home, request);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto running = rt::spawn_blocking(std::move(job));
  auto out = co_await std::move(running);
  if (!out) co_return files::fail(request, "internal");
  co_return std::move(*out);
}

asio::awaitable<std::optional<fs::path>> find_folder(const FileRequestEnv& env, const FileRequest& request) {
  // The choice reads grants and folder records from the store and checks each folder on the
  // disk: on the pool.
  auto choosing = rt::spawn_blocking([&] { return files::choose_folder(request, env.folders); });
  // A decision made here ends the search; the synced folder is looked up only when there is none.
  if (auto decided = co_await std::move(choosing)) co_return *decided;
  if (!env.synced_folder) co_return std::nullopt;
  auto looking = env.synced_folder(request.project_id);
  auto synced = co_await std::move(looking);
  co_return files::synced_choice(synced);
}

std::string error_code_of(const json::Value& result) { return json::string_or(result, "error_code"); }

// A missing or non-boolean "ok" counts as false.
bool ok_of(const json::Value& result) {
  const json::Value* ok = result.find("ok");
  return ok && ok->is_bool() && ok->as_bool();
}

}  // namespace

// Copies the zorvick pointer at the time of the call, so that member must be set first, as
// install_file_requests does. With no device registry both functions give an empty result.
void FileRequestEnv::use_devices(std::shared_ptr<devices::Devices> devices) {
  auto zv = zorvick;
  current_device = [devices, zv]() -> asio::awaitable<std::optional<std::string>> {
    if (!devices) co_return std::nullopt;
    auto asking = devices::current_device(devices, zv);
    co_return co_await std::move(asking);
  };
  synced_folder = [devices, zv](std::string project_id) -> asio::awaitable<std::optional<fs::path>> {
    if (!devices) co_return std::nullopt;
    auto looking = devices->known_folders_for_project(zv, std::move(project_id));
    auto found = co_await std::move(looking);
    if (!found || !*found) co_return std::nullopt;
    co_return (*found)->path;
  };
}

void install_file_requests(const std::shared_ptr<LocalExec>& exec) {
  // The callbacks hold LocalExec weakly because it will hold them in turn, through the starter and
  // the FileRequests inside it. A strong pointer would close a cycle and neither object would ever
  // be freed.
  std::weak_ptr<LocalExec> weak = exec;
  FileRequestEnv env;
  env.zorvick = exec->zorvick();
  env.use_devices(exec->devices());
  env.home = exec->options().home;
  env.folders.extra_dir_root = [weak](const std::string& project, const std::string& source) {
    auto e = weak.lock();
    return e ? e->extra_dir_root(project, source) : std::nullopt;
  };
  env.folders.load_grant = [weak](const std::string& session) {
    auto e = weak.lock();
    return e ? e->grants().grant(session) : std::nullopt;
  };
  env.folders.project_workdir = [weak](const std::string& project) {
    auto e = weak.lock();
    return e ? e->project_workdir(project) : std::nullopt;
  };
  env.folders.granted_sessions = [weak] {
    auto e = weak.lock();
    return e ? e->grants().granted_sessions() : std::vector<std::string>();
  };
  auto requests = FileRequests::create(std::move(env));
  // The starter's strong pointer keeps the FileRequests alive after this function returns.
  exec->set_files_starter([weak, requests] {
    auto e = weak.lock();
    if (!e) return;
    // ensure() gives no token when a loop already runs, so the one handed over earlier stays in
    // place.
    if (auto token = requests->ensure()) e->set_files_token(std::move(*token));
  });
}

namespace file_requests {

json::Value poll_body() {
  json::Object o;
  o.push_back("wait_seconds", json::Value(std::int64_t{25}));
  o.push_back("helper_version", json::Value("0.1.0"));
  json::Array ops;
  for (const char* op : {"list", "read", "commits", "commit"}) ops.push_back(json::Value(op));
  o.push_back("file_ops", json::Value(std::move(ops)));
  return json::Value(std::move(o));
}

std::vector<FileRequest> requests_of(const json::Value& answer) {
  const json::Value* list = answer.find("requests");
  if (!list) return {};
  auto read = FileRequest::list_from_value(*list);
  return read ? std::move(*read) : std::vector<FileRequest>();
}

std::chrono::milliseconds retry_wait(std::uint32_t failures, double r) {
  // The count from 1 becomes an index from 0; the max keeps a count of 0 from wrapping round. With
  // failures = 3 and r = 0.5 the index is 2, the base 5 s, and the wait 5 s × (0.5 + 0.5) = 5 s.
  return rt::backoff_jittered(std::max<std::uint32_t>(failures, 1) - 1, 1.0, r);
}

}  // namespace file_requests

FileRequests::FileRequests(FileRequestEnv env) : env_(std::move(env)) {
  if (!env_.clock) env_.clock = rt::system_clock();
  if (!env_.rand01) env_.rand01 = random_id::rand01;
}

std::shared_ptr<FileRequests> FileRequests::create(FileRequestEnv env) {
  // Uses new because make_shared cannot reach the private constructor. Shared ownership is
  // required: ensure() hands weak_from_this() to the loop.
  return std::shared_ptr<FileRequests>(new FileRequests(std::move(env)));
}

// Can run while the loop is waiting, since the loop owns no reference; stop() then wakes it so
// that it ends.
FileRequests::~FileRequests() { stop(); }

std::optional<rt::CancelToken> FileRequests::ensure() {
  rt::CancelToken token;
  {
    std::lock_guard lock(slot_m_);
    // A token cancelled from outside leaves the slot filled, so a cancelled slot counts as free.
    // Check and assignment share one lock, which keeps two callers from both starting a loop.
    if (slot_ && !slot_->is_cancelled()) return std::nullopt;
    slot_ = token;
  }
  if (rt::Runtime::current_if_any()) {
    rt::spawn(poll_loop(weak_from_this(), token, env_.clock, std::make_shared<rt::Semaphore>(kParallel)));
  }
  return token;
}

void FileRequests::stop() {
  std::optional<rt::CancelToken> token;
  {
    std::lock_guard lock(slot_m_);
    // The token is taken out under the lock but cancelled after it is released, so whatever the
    // cancellation wakes can take slot_m_ without deadlock.
    token = std::exchange(slot_, std::nullopt);
  }
  if (token) token->cancel();
}

bool FileRequests::running() const {
  std::lock_guard lock(slot_m_);
  return slot_ && !slot_->is_cancelled();
}

asio::awaitable<void> FileRequests::poll_loop(std::weak_ptr<FileRequests> weak, rt::CancelToken cancel,
                                              std::shared_ptr<rt::Clock> clock,
                                              std::shared_ptr<rt::Semaphore> limit) {
  auto sleep = [&](std::chrono::milliseconds d) { return rt::sleep_or_cancel(cancel, *clock, d); };
  {
    auto first = sleep(kFirstWait);
    if (co_await std::move(first) == rt::SleepOutcome::Cancelled) co_return;
  }
  std::uint32_t failures = 0;
  for (;;) {
    // The loop keeps no hold on the service across its waits and calls.
    std::shared_ptr<zorvick::Zorvick> zv;
    std::function<asio::awaitable<std::optional<std::string>>()> current_device;
    std::function<double()> rand01;
    {
      // The strong pointer lives only in this block; what the waits below need is copied out
      // first.
      auto self = weak.lock();
      if (!self || cancel.is_cancelled()) co_return;
      zv = self->env_.zorvick;
      current_device = self->env_.current_device;
      rand01 = self->env_.rand01;
    }

    std::optional<std::string> device;
    if (current_device) {
      auto asking = current_device();
      device = co_await std::move(asking);
    }
    // Also taken when no current_device function is set. The device is asked for again on each
    // round, so a later sign-up is noticed within about 15 s.
    if (!device) {
      auto waiting = sleep(kNoDeviceWait);
      if (co_await std::move(waiting) == rt::SleepOutcome::Cancelled) co_return;
      continue;
    }

    const std::int64_t started = clock->mono_ms();
    auto call = zv->request(zorvick::Method::Post, "/machine/v1/file-requests", file_requests::poll_body());
    auto raced = rt::until_cancelled(cancel, std::move(call));
    auto polled = co_await std::move(raced);
    // An empty outer value means the poll was cancelled; the inner one tells an answer from an
    // error.
    if (!polled) co_return;

    std::chrono::milliseconds wait{0};
    if (*polled) {
      failures = 0;
      auto requests = file_requests::requests_of(**polled);
      auto self = weak.lock();
      if (!self) co_return;
      // The tasks are not awaited, so polling goes on while they queue for the shared semaphore.
      for (auto& r : requests) rt::spawn(answer(self, std::move(r), limit));
      // Keeps a server that answers at once with nothing from causing a tight loop. An empty
      // answer after 300 ms is followed by a 2 s pause; one that took 25 s is followed by the next
      // poll immediately.
      if (requests.empty() && clock->mono_ms() - started < std::chrono::milliseconds(kQuickEmptyWait).count()) {
        wait = kQuickEmptyWait;
      }
    } else if (polled->error().kind() == zorvick::ZvError::Kind::Refused && polled->error().status() == 404 &&
               !polled->error().details()) {
      wait = kGoneWait;
    } else {
      // Stops at the maximum, because wrapping to 0 would restart the backoff at its shortest
      // wait.
      if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
      wait = file_requests::retry_wait(failures, rand01());
    }
    if (wait.count() > 0) {
      auto waiting = sleep(wait);
      if (co_await std::move(waiting) == rt::SleepOutcome::Cancelled) co_return;
    }
  }
}

asio::awaitable<void> FileRequests::answer(std::shared_ptr<FileRequests> self, FileRequest request,
                                           std::shared_ptr<rt::Semaphore> limit) {
  auto acquiring = limit->acquire();
  auto permit = co_await std::move(acquiring);
  const auto& env = self->env_;
  // Taken after the permit is granted, so the logged "ms" leaves out the time spent queueing.
  const std::int64_t started = env.clock->mono_ms();

  auto finding = find_folder(env, request);
  auto folder = co_await std::move(finding);
  json::Value result;
  if (!folder) {
    // A request without a folder still gets a result posted.
    result = files::fail(request, "no_local_folder");
  } else {
    auto running = run_op(env, std::move(*folder), request);
    result = co_await std::move(running);
  }
  logging::info(kLog, "本机文件请求",
                {{"op", request.op},
                 {"ok", ok_of(result)},
                 {"code", error_code_of(result)},
                 {"ms", static_cast<long long>(env.clock->mono_ms() - started)}});

  auto posting = env.zorvick->request(zorvick::Method::Post, "/machine/v1/file-results", std::move(result));
  auto posted = co_await std::move(posting);
  // A failed post is only logged; the result is dropped and not sent again.
  if (!posted) logging::warn(kLog, "回报本机文件结果失败", {{"err", posted.error().message()}});
}

}  // namespace local_exec
