// The heartbeat task: one beat at once, then one per server-chosen interval, until stopped,
// signed out of existence, or revoked twice in a row.

#include "devices/heartbeat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "devices/devices.h"
#include "json/object_builder.h"
#include "logging/log.h"
#include "platform/os_info.h"
#include "unicode/text.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "zorvick/client.h"

namespace heartbeat {

// Keeps one detached coroutine posting this computer's description to the server and sleeping
// between posts. start() stores a new cancel token under the mutex and gives the task the same
// token; stop() takes it out and cancels it, and run() cancels it when it gives up, which is how
// running() sees that the task ended. Each round borrows the members through a weak pointer, sends
// one beat, and lets the answer or the error choose the next delay. A beat and a sleep both end
// early on cancellation.
std::string error_text(const zorvick::ZvError& e) {
  using Kind = zorvick::ZvError::Kind;
  if (e.kind() == Kind::NotSignedIn) return "SIGNED_OUT";
  if (e.kind() == Kind::Refused) return fmt::format("{} {}", e.status(), e.code());
  std::string text = unicode::utf8_lossy(e.message());
  return std::string(unicode::utf8_prefix(text, 80));
}

}  // namespace heartbeat

namespace devices {

namespace {

constexpr std::string_view kLog = "machine";
// Also the wait after a failed beat, unless the 404 rule in run() shortens it.
constexpr std::chrono::seconds kDefaultDelay{30};
constexpr std::chrono::seconds kShortDelay{5};
// Six 404 refusals are followed by 5 s waits; from the seventh on the wait is 30 s, until a
// successful beat resets the count.
constexpr std::uint32_t kMaxShortNotFound = 6;

const std::optional<platform::OsInfo>& process_os_info() {
  // A missing result is kept as well, so the OS fields then stay out of every later body.
  static const std::optional<platform::OsInfo> info = platform::os_info();  // asked once per process
  return info;
}

// The server's interval, held between 10 and 300 s; anything but a non-negative integer is 30 s.
std::chrono::seconds interval_of(const json::Value& answer) {
  const json::Value* v = answer.find("heartbeat_interval_seconds");
  if (v == nullptr || !v->is_u64()) return kDefaultDelay;
  // The clamp works on the unsigned 64-bit value before it becomes a signed duration, so a huge
  // number cannot overflow: 3 gives 10, 45 stays 45, 4000 gives 300.
  return std::chrono::seconds(std::clamp<std::uint64_t>(v->as_u64(), 10, 300));
}

using Answer = std::expected<json::Value, zorvick::ZvError>;

// Takes everything by value because this coroutine can outlive the beat() that spawned it.
boost::asio::awaitable<void> post_into(std::shared_ptr<zorvick::Zorvick> zv, json::Value body,
                                       std::shared_ptr<rt::OnceCell<Answer>> slot) {
  auto post = zv->request(zorvick::Method::Post, std::string("/machine/v1/heartbeat"), std::move(body));
  Answer answer = co_await std::move(post);
  slot->set(std::move(answer));
}

// One beat, or nothing when the token is cancelled first. The request runs as a task of its
// own, so a stop never waits for a server that does not answer: the abandoned request ends on
// the client's own time limit and its answer is dropped.
boost::asio::awaitable<std::optional<Answer>> beat(rt::CancelToken token, std::shared_ptr<zorvick::Zorvick> zv,
                                                   json::Value body) {
  // Shared by the request task and the waiting beat; whichever finishes last frees it, so a late
  // answer still has a place to go.
  auto slot = std::make_shared<rt::OnceCell<Answer>>();
  rt::spawn(post_into(std::move(zv), std::move(body), slot));
  auto waiting = slot->wait();
  auto raced = rt::until_cancelled(token, std::move(waiting));
  std::optional<const Answer*> got = co_await std::move(raced);
  if (!got || *got == nullptr) co_return std::nullopt;
  // Copies the answer out, since the cell only lends a const pointer and goes away with its last
  // owner.
  co_return **got;
}

}  // namespace

Heartbeat::Heartbeat(std::shared_ptr<zorvick::Zorvick> zorvick, std::shared_ptr<Devices> devices,
                     std::string platform, std::string client_version, std::shared_ptr<rt::Clock> clock)
    : zorvick_(std::move(zorvick)),
      devices_(std::move(devices)),
      platform_(std::move(platform)),
      client_version_(std::move(client_version)),
      clock_(std::move(clock)) {}

std::shared_ptr<Heartbeat> Heartbeat::create(std::shared_ptr<zorvick::Zorvick> zorvick,
                                             std::shared_ptr<Devices> devices, std::string platform,
                                             std::string client_version, std::shared_ptr<rt::Clock> clock) {
  return std::shared_ptr<Heartbeat>(new Heartbeat(std::move(zorvick), std::move(devices), std::move(platform),
                                                  std::move(client_version), std::move(clock)));
}

json::Value Heartbeat::body() const {
  json::Array capabilities{json::Value("exec"), json::Value("sync"), json::Value("project_extra_dirs"),
                           json::Value("exec_dispatch")};
  json::ObjectBuilder b(6);
  b.add("client_version", client_version_)
      .add("platform", platform_)
      .add("arch", "amd64")
      .add("capabilities", json::Value(std::move(capabilities)));
  // The two fields are added or left out together, so the body has either six members or four.
  if (const auto& os = process_os_info()) b.add("os_name", os->name).add("os_version", os->version);
  return b.take();
}

void Heartbeat::start() {
  rt::CancelToken token;
  {
    std::lock_guard lock(task_m_);
    // A task that ended itself leaves its cancelled token stored here, so the token's state is
    // tested as well as its presence; otherwise no later start() could succeed.
    if (task_ && !task_->is_cancelled()) return;  // one task at a time, however many sign-ins
    task_ = token;
  }
  // A stop() between here and the task's start cancels the token the task is given.
  rt::spawn(run(weak_from_this(), std::move(token)));
}

void Heartbeat::stop() {
  std::optional<rt::CancelToken> token;
  {
    std::lock_guard lock(task_m_);
    // Taken out under the lock but cancelled after it, so that whatever the cancellation wakes can
    // call start() or running() without blocking on task_m_.
    token = std::exchange(task_, std::nullopt);
  }
  if (token) token->cancel();
}

bool Heartbeat::running() const {
  std::lock_guard lock(task_m_);
  return task_ && !task_->is_cancelled();
}

boost::asio::awaitable<void> Heartbeat::run(std::weak_ptr<Heartbeat> weak, rt::CancelToken token) {
  // Failures since the last good answer, of every kind; not_found counts just the 404s that were
  // given a short wait.
  std::uint32_t fails = 0;
  std::uint32_t not_found = 0;
  bool seen_ok = false;
  // Cleared by a good answer with another status, not by a failed beat: revoked, network error,
  // revoked still counts as twice in a row.
  bool revoked_once = false;

  for (;;) {
    std::shared_ptr<zorvick::Zorvick> zv;
    std::shared_ptr<Devices> devices;
    std::shared_ptr<rt::Clock> clock;
    json::Value body;
    {
      // Once the last owner is gone the task ends here, at its next round, even if nobody called
      // stop().
      auto self = weak.lock();
      if (!self) co_return;
      zv = self->zorvick_;
      devices = self->devices_;
      clock = self->clock_;
      body = self->body();
    }  // the task never keeps the heartbeat alive across a wait

    auto beating = beat(token, zv, std::move(body));
    std::optional<Answer> result = co_await std::move(beating);
    // The second test catches a stop that arrived together with the answer, so a stopped task
    // neither logs nor re-registers.
    if (!result || token.is_cancelled()) co_return;  // stopped: the answer no longer matters

    std::chrono::seconds delay = kDefaultDelay;
    if (!*result) {
      const zorvick::ZvError& e = result->error();
      // Stops at the maximum, because wrapping to 0 would read as "no failures" below.
      if (fails != std::numeric_limits<std::uint32_t>::max()) ++fails;
      // Logs failures 1, 20, 40 and so on; at 30 s a beat that is about one line every ten minutes
      // during a long outage.
      if (fails == 1 || fails % 20 == 0) {
        logging::info(kLog, "desktop heartbeat failed", {{"code", heartbeat::error_text(e)}, {"fails", fails}});
      }
      if (e.kind() == zorvick::ZvError::Kind::Refused && e.status() == 404 && not_found < kMaxShortNotFound) {
        ++not_found;
        delay = kShortDelay;
      }
    } else {
      const json::Value& answer = **result;
      // Logs the first success and the first one after failures, and stays quiet in steady
      // running. It has to come before the two values are updated below.
      if (!(seen_ok && fails == 0)) {
        const json::Value* status = answer.find("status");
        std::string_view status_text = status && status->is_string() ? std::string_view(status->as_string()) : "?";
        logging::info(kLog, "desktop heartbeat ok", {{"status", status_text}, {"after_failures", fails}});
      }
      seen_ok = true;
      fails = 0;
      not_found = 0;

      const json::Value* status = answer.find("status");
      if (status && status->is_string() && status->as_string() == "revoked") {
        // The re-registration made after the first such answer did not hold, so the task gives up
        // instead of registering forever.
        if (revoked_once) {
          logging::info(kLog, "machine revoked; heartbeat stopped");
          // Makes running() false and lets a later start() begin a new task.
          token.cancel();
          co_return;
        }
        revoked_once = true;
        auto registering = devices->refresh_registration(zv, true);
        auto registered = co_await std::move(registering);
        if (!registered) {
          logging::info(kLog, "machine revoked and re-register failed; heartbeat stopped",
                        {{"code", registered.error().code()}});
          token.cancel();
          co_return;
        }
        logging::info(kLog, "machine revoked; re-registered this computer, heartbeat continues");
        // Beats again soon, so the new registration is tested after 5 s and not after a full
        // interval.
        delay = kShortDelay;
      } else {
        revoked_once = false;
        delay = interval_of(answer);
      }
    }

    auto waiting = rt::sleep_or_cancel(token, *clock, std::chrono::duration_cast<rt::Millis>(delay));
    if (co_await std::move(waiting) == rt::SleepOutcome::Cancelled) co_return;
  }
}

}  // namespace devices
