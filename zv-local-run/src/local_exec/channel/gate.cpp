// Passing and cooling the open gate.

#include "local_exec/channel/gate.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace channel {

namespace asio = boost::asio;

// Limits how many opens run at once and how close together they start, as a wrapper around another
// remote. pass takes a permit first and then claims the next start time, sleeping while that lies
// ahead. GatedRemote keeps the permit during the inner open and gives it back before looking at
// the result. A rate-limited answer goes to cool, which moves the start time for all callers
// sharing the gate. One mutex guards the free count, the waiters and the start time.
SignGate::SignGate(SignGateSettings settings, std::shared_ptr<rt::Clock> clock)
    : settings_(settings),
      clock_(std::move(clock)),
      free_(std::max<std::uint32_t>(settings.permits, 1)),
      next_allowed_(clock_->mono_ms()) {}

std::shared_ptr<SignGate> SignGate::process_wide() {
  static std::shared_ptr<SignGate> gate = std::make_shared<SignGate>(SignGateSettings{});
  return gate;
}

// Emptying the pointer first makes a second call do nothing, as when the destructor follows an
// explicit release. A waiter gets the permit without free_ rising, so no newcomer can take it in
// between, and it is completed outside the lock.
void SignGate::Permit::release() {
  SignGate* g = std::exchange(g_, nullptr);
  if (!g) return;
  rt::detail::WaitList::Handler next;
  {
    std::lock_guard lock(g->m_);
    if (!g->waiters_.take_one(next)) {
      ++g->free_;
      return;
    }
  }
  std::move(next).complete({});  // the permit passes straight to the waiter
}

asio::awaitable<SignGate::Permit> SignGate::pass() {
  auto acquire = rt::detail::async_wait_until(
      m_, waiters_,
      [this] {
        if (free_ == 0) return false;
        --free_;
        return true;
      },
      asio::use_awaitable);
  co_await std::move(acquire);
  Permit permit(this);
  for (;;) {
    std::int64_t wait_until;
    {
      std::lock_guard lock(m_);
      const std::int64_t now = clock_->mono_ms();
      if (now >= next_allowed_) {
        next_allowed_ = now + settings_.spacing.count();
        break;
      }
      // The time is checked again after the sleep, since another permit holder may have claimed it
      // or cool may have moved it. With 200 ms spacing, three callers at 0 start at about 0, 200
      // and 400.
      wait_until = next_allowed_;
    }
    auto sleeping = clock_->sleep(std::chrono::milliseconds(wait_until - clock_->mono_ms()));
    co_await std::move(sleeping);
  }
  co_return permit;
}

void SignGate::cool(std::optional<std::chrono::milliseconds> delay, double factor) {
  const double f = std::clamp(factor, 0.0, 1.0);
  std::lock_guard lock(m_);
  // With the default settings, no delay and a factor of 0.5, the end is now + 5000 + 500 ms; a
  // given delay replaces the 5000 but still gets the jitter.
  const std::int64_t end = clock_->mono_ms() + delay.value_or(settings_.cool).count() +
                           static_cast<std::int64_t>(static_cast<double>(settings_.cool_jitter.count()) * f);
  next_allowed_ = std::max(next_allowed_, end);
}

std::int64_t SignGate::next_allowed() const {
  std::lock_guard lock(m_);
  return next_allowed_;
}

std::uint32_t SignGate::in_flight() const {
  std::lock_guard lock(m_);
  return std::max<std::uint32_t>(settings_.permits, 1) - free_;
}

GatedRemote::GatedRemote(std::shared_ptr<ExecRemote> inner, std::shared_ptr<SignGate> gate,
                         std::function<double()> rand)
    : inner_(std::move(inner)), gate_(std::move(gate)), rand_(rand ? std::move(rand) : std::function<double()>(random_id::rand01)) {}

asio::awaitable<OpenResult> GatedRemote::open_as(std::string session_id, std::string device_id,
                                                 std::optional<std::string> standby) {
  auto passing = gate_->pass();
  SignGate::Permit permit = co_await std::move(passing);
  OpenResult r;
  if (standby) {
    auto opening = inner_->open_as(std::move(session_id), std::move(device_id), std::move(standby));
    r = co_await std::move(opening);
  } else {
    auto opening = inner_->open(std::move(session_id), std::move(device_id));
    r = co_await std::move(opening);
  }
  permit.release();
  if (!r && r.error().rate_limited()) {
    std::optional<std::chrono::milliseconds> delay;
    if (r.error().retry_after_ms) delay = std::chrono::milliseconds(*r.error().retry_after_ms);
    gate_->cool(delay, rand_());
  }
  co_return r;
}

asio::awaitable<std::optional<std::string>> GatedRemote::authorization() {
  auto asking = inner_->authorization();
  co_return co_await std::move(asking);
}

}  // namespace channel
