// A server call that a race may walk away from: the call runs as a task of its own, so the
// loser of a race is dropped at once instead of being waited for, and is then told to stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "rt/cancel.h"
#include "rt/once_cell.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace discovery {

// `keep` is held by the call's task: the object whose member the call runs must outlive it.
template <class T>
boost::asio::awaitable<T> abandonable(boost::asio::awaitable<T> work, std::shared_ptr<const void> keep) {
  auto cell = std::make_shared<rt::OnceCell<T>>();
  rt::CancelToken stop;
  rt::spawn([](std::shared_ptr<rt::OnceCell<T>> out, rt::CancelToken token, boost::asio::awaitable<T> call,
               std::shared_ptr<const void>) -> boost::asio::awaitable<void> {
    auto raced = rt::until_cancelled(token, std::move(call));
    auto r = co_await std::move(raced);
    if (r) out->set(std::move(*r));
  }(cell, stop, std::move(work), std::move(keep)));
  struct StopUnlessDone {
    rt::CancelToken token;
    bool done = false;
    ~StopUnlessDone() {
      if (!done) token.cancel();
    }
  } guard{stop};
  auto wait = cell->wait();
  const T* v = co_await std::move(wait);
  guard.done = true;
  co_return *v;
}

}  // namespace discovery
