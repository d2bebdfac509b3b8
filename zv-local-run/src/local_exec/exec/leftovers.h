// What a session's commands left running when they ended on their own: a daemon, an agent, a
// server started with setsid or nohup. Each command's owner stays live while it is kept, so
// the reaper leaves its processes alone, until the session ends them all together.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace proc {
class Owner;
}

namespace local_exec {

class Leftovers {
 public:
  // Keeps the owner of a command whose shell exited on its own. Owners that had nothing
  // running in two looks begun after they came are let go (ended): a process that was being
  // re-parented while one walk passed it is seen by the next.
  void keep(std::shared_ptr<proc::Owner> owner);
  // Every owner kept, taken out; the caller ends them.
  std::vector<std::shared_ptr<proc::Owner>> take();

 private:
  struct Kept {
    std::shared_ptr<proc::Owner> owner;
    std::uint64_t since = 0;  // the looks begun before it came
    bool missed = false;      // nothing of it was seen in the last look that counts
  };
  mutable std::mutex m_;
  std::vector<Kept> kept_;
  std::uint64_t looks_ = 0;
};

}  // namespace local_exec
