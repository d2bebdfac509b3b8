// The remote confirmation route and the race between the cloud user and the desktop user.

#include "local_exec/policy/remote_confirm.h"

#include <algorithm>
#include <thread>

#include "json/object_builder.h"
#include "json/write.h"
#include "local_exec/display_path.h"
#include "local_exec/policy/path_parts.h"
#include "logging/log.h"
#include "rt/random_id.h"
#include "time/rfc3339.h"
#include "unicode/shown_text.h"
#include "unicode/text.h"

namespace local_exec {

namespace {

// Puts one question to the cloud user and the desktop user at once and blocks until an answer
// lands in a shared slot or time runs out. `attach` supplies the connection, `ask` records the
// question in `pending_`, and `on_answer` or `detach` fills its slot. The mutex guards the
// connection and the waiting questions, and is free during the wait so that answers can get in.
// Without an "allow" in time the result is a refusal.
constexpr const char* kLog = "local_exec";

// Calling an empty `std::function` throws, so a missing route is turned into a refusal here.
bool desktop_alone(const DesktopConfirm& desktop, const ConfirmAsk& ask) { return desktop ? desktop(ask) : false; }

}  // namespace

RemoteConfirms::RemoteConfirms(std::chrono::milliseconds timeout, std::shared_ptr<rt::Clock> clock)
    : timeout_(timeout), clock_(std::move(clock)) {}

void RemoteConfirms::attach(std::uint64_t attachment, rt::Sender<std::string> sender, bool negotiated) {
  std::lock_guard lock(m_);
  // The number is taken over even without negotiation. Questions sent earlier keep their own
  // number, so the `detach` of their connection still finds them.
  attachment_ = attachment;
  if (negotiated) {
    sender_ = std::move(sender);
  } else {
    sender_.reset();
  }
}

void RemoteConfirms::detach(std::uint64_t attachment) {
  std::vector<Pending> lost;
  {
    std::lock_guard lock(m_);
    // The end of an older connection must not drop the sender of a newer one, hence the
    // comparison.
    if (sender_ && attachment_ == attachment) sender_.reset();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.attachment == attachment) {
        lost.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The slots are filled after the lock is released, so no waiting thread is woken while the mutex
  // is held.
  for (auto& p : lost) p.slot->put(ConfirmOutcome{ConfirmBy::Lost, false});
}

bool RemoteConfirms::enabled() const {
  std::lock_guard lock(m_);
  return sender_.has_value();
}

void RemoteConfirms::on_answer(const json::Value& frame) {
  const json::Value* id = frame.find("confirm_id");
  if (!id || !id->is_string()) return;
  const json::Value* decision = frame.find("decision");
  // A missing decision, one that is not a string, or any word but "allow" counts as a refusal.
  bool allowed = decision && decision->is_string() && decision->as_string() == "allow";
  std::lock_guard lock(m_);
  auto it = pending_.find(id->as_string());
  // The time is taken on arrival, so the deadline is held against the answer and not against the
  // moment the waiting thread wakes. The entry stays; `ask` removes it.
  if (it != pending_.end()) it->second.slot->put(ConfirmOutcome{ConfirmBy::Cloud, allowed, clock_->mono_ms()});
}

bool RemoteConfirms::ask(const ConfirmCtx& ctx, const DesktopConfirm& desktop, const ConfirmAsk& ask,
                         const std::filesystem::path& home) {
  // Shared with the pending entry and the desktop thread, which may still put its answer after
  // this call has returned.
  auto slot = AnswerSlot<ConfirmOutcome>::make();
  std::string confirm_id;
  std::uint64_t attachment = 0;
  std::int64_t deadline = 0;
  {
    std::unique_lock lock(m_);
    if (!sender_) {
      // The desktop route blocks until a person decides, so the lock must be given up first.
      lock.unlock();
      return desktop_alone(desktop, ask);
    }
    ++next_;
    attachment = attachment_;
    confirm_id = "cf_" + std::to_string(next_) + "_" + random_id::uuid_hex();
    // The wait is measured on the monotonic clock, which a change of the wall clock does not move;
    // "expires_at" below uses wall time because it is read elsewhere.
    deadline = clock_->mono_ms() + timeout_.count();
    json::ObjectBuilder frame(10);
    frame.add("type", "confirm")
        .add("confirm_id", confirm_id)
        .add("request_id", ctx.request_id)
        .add("path", unicode::shown_text(remote::display_path(policy::display(ask.path), policy::display(home))))
        .add("op", ctx.op)
        .add("reason", ask.reason)
        .add("expires_at", timefmt::rfc3339_millis(clock_->now_ms() + timeout_.count()));
    if (ask.command) frame.add("command", *ask.command);
    if (ask.agent_purpose) frame.add("agent_purpose", *ask.agent_purpose);
    // The question is not yet in `pending_`, so a failed send leaves nothing to remove.
    if (!sender_->send(json::to_string(frame.take()))) {
      lock.unlock();
      return desktop_alone(desktop, ask);
    }
    // Still under the lock taken before the send: an answer that comes at once waits in
    // `on_answer` until the entry exists and is not ignored as unknown.
    pending_[confirm_id] = Pending{slot, attachment};
  }

  auto dismissed = std::make_shared<std::atomic<bool>>(false);
  if (desktop) {
    ConfirmAsk copy = ask;
    copy.dismissed = dismissed;
    try {
      // Everything is captured by value because the detached thread can outlive this call and this
      // object.
      std::thread([desktop, copy = std::move(copy), slot, clock = clock_] {
        bool allowed = desktop(copy);
        slot->put(ConfirmOutcome{ConfirmBy::Desktop, allowed, clock->mono_ms()});
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread for the desktop the cloud user alone can answer.
    }
  }

  std::optional<ConfirmOutcome> got;
  for (;;) {
    // Waits in slices of at most 100 ms and reads the clock again after each: 250 ms left become
    // 100, 100 and 50. At zero the slot is looked at once more without waiting.
    std::int64_t left = std::max<std::int64_t>(deadline - clock_->mono_ms(), 0);
    got = slot->wait_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 100)));
    if (got || left == 0) break;
  }
  // The desktop route gives up at the same limit and says no; that refusal, like any answer
  // given once the time was up, is the time limit's, not a person's.
  if (got && got->by != ConfirmBy::Lost && got->at_ms >= deadline) got.reset();
  // Tells a desktop route that is still waiting to give up; its later answer is no longer read.
  dismissed->store(true);

  if (got && got->by == ConfirmBy::Lost) {
    // `detach` has already removed the entry, and the connection that would carry the result is
    // gone, so neither is dealt with here.
    logging::info(kLog, "sensitive confirm: channel lost, deny",
                  {{"request_id", ctx.request_id}, {"confirm_id", confirm_id}});
    return false;
  }
  bool allowed = got && got->allowed;
  std::string_view by = !got ? "timeout" : got->by == ConfirmBy::Desktop ? "local" : "remote";
  logging::info(kLog, "sensitive confirm resolved",
                {{"request_id", ctx.request_id}, {"confirm_id", confirm_id}, {"op", ctx.op}, {"by", by}, {"allow", allowed}});
  std::lock_guard lock(m_);
  pending_.erase(confirm_id);
  // The result goes only to the connection that carried the question; after a reconnect the
  // numbers differ and nothing is sent.
  if (sender_ && attachment_ == attachment) {
    json::ObjectBuilder resolved(4);
    resolved.add("type", "confirm_resolved")
        .add("confirm_id", confirm_id)
        .add("decision", allowed ? "allow" : "deny")
        .add("by", by);
    (void)sender_->send(json::to_string(resolved.take()));
  }
  return allowed;
}

}  // namespace local_exec

namespace remote_confirm {

bool negotiate(const json::Value& welcome) {
  const json::Value* v = welcome.find("remote_confirm");
  return v && v->is_bool() && v->as_bool();
}

std::optional<std::string> agent_purpose(const json::Value* purpose) {
  if (!purpose || !purpose->is_string()) return std::nullopt;
  // Invalid bytes are replaced first, so that trimming and cutting work on whole characters.
  const std::string text = unicode::utf8_lossy(purpose->as_string());
  std::string_view t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  const std::string cut(unicode::utf8_prefix(t, 120));
  // Trimmed again because the cut can fall right after a space.
  return std::string(unicode::trim(cut));
}

bool ask(const std::optional<local_exec::ConfirmCtx>& ctx, const local_exec::DesktopConfirm& desktop,
         const local_exec::ConfirmAsk& ask, const std::filesystem::path& home) {
  if (!ctx || !ctx->confirms) return desktop ? desktop(ask) : false;
  return ctx->confirms->ask(*ctx, desktop, ask, home);
}

}  // namespace remote_confirm
