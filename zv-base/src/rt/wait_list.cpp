#include "rt/wait_list.h"

namespace rt::detail {

namespace {

// Every wait list alive, linked through the lists themselves.
std::mutex g_lists_m;
WaitList* g_lists = nullptr;

}  // namespace

WaitList::WaitList(std::mutex& owner) : owner_(owner) {
  std::lock_guard lock(g_lists_m);
  next_ = g_lists;
  if (next_) next_->prev_ = this;
  g_lists = this;
}

WaitList::~WaitList() {
  std::lock_guard lock(g_lists_m);
  if (prev_) {
    prev_->next_ = next_;
  } else {
    g_lists = next_;
  }
  if (next_) next_->prev_ = prev_;
}

std::size_t WaitList::abandon(const asio::execution_context& context) {
  std::size_t total = 0;
  // Destroying a handler destroys the frames that waited, which may release the last owner of
  // other lists, or of handlers in them: taken out first, destroyed after every lock is released,
  // round after round until none is left.
  for (;;) {
    std::vector<Handler> dropped;
    {
      std::lock_guard registry(g_lists_m);
      for (WaitList* list = g_lists; list; list = list->next_) {
        std::lock_guard lock(list->owner_);
        for (auto it = list->entries_.begin(); it != list->entries_.end();) {
          if ((*it)->handler.context() == &context) {
            (*it)->done = true;
            dropped.push_back(std::move((*it)->handler));
            it = list->entries_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    if (dropped.empty()) return total;
    total += dropped.size();
  }
}

}  // namespace rt::detail
