#include "rt/wait_list.h"

namespace rt::detail {

namespace {

// Every wait list alive, linked through the lists themselves.
std::mutex g_lists_m;
WaitList* g_lists = nullptr;
// The waiters of runtimes that have gone, kept for the rest of the process.
std::vector<WaitList::Handler>* g_parked = nullptr;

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
  std::lock_guard registry(g_lists_m);
  // Kept, not destroyed: the frames of tasks that were waiting may refer into one another (a
  // reader to the link its parent task holds), and destroying them in any order but their own
  // would free what another still points to.
  if (g_parked == nullptr) g_parked = new std::vector<Handler>();
  std::size_t total = 0;
  for (WaitList* list = g_lists; list; list = list->next_) {
    std::lock_guard lock(list->owner_);
    for (auto it = list->entries_.begin(); it != list->entries_.end();) {
      if ((*it)->handler.context() == &context) {
        (*it)->done = true;
        g_parked->push_back(std::move((*it)->handler));
        it = list->entries_.erase(it);
        ++total;
      } else {
        ++it;
      }
    }
  }
  return total;
}

}  // namespace rt::detail
