// A session's temporary space of a set size that lasts as long as the session: a holder process
// keeps a tmpfs mounted over the session's folder in a mount namespace of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proc/child.h"

namespace sandbox {

// The programs that make the holder's namespaces and enter them.
inline constexpr const char* kUnshare = "/usr/bin/unshare";
inline constexpr const char* kNsenter = "/usr/bin/nsenter";

// The holder is the only way to the tmpfs: on the host the folder stays an empty one, and a
// sandbox sees the tmpfs only when it starts inside the holder's namespaces, so what the
// session's commands write is held to the size in all, across commands, and goes with the
// holder. Root gets a mount namespace alone; anyone else a user namespace over it as well, in
// which it is root and may mount. The holder ends with its session, or when this process goes
// (it reads its standard input until that closes).
class SessionSpace {
 public:
  // Starts a holder over `folder` (a folder of ours) and waits up to `limit` for its tmpfs of
  // `bytes`; nothing when it could not be started or did not mount in time.
  static boost::asio::awaitable<std::shared_ptr<SessionSpace>> start(std::filesystem::path folder,
                                                                     std::uint64_t bytes,
                                                                     std::chrono::milliseconds limit);
  ~SessionSpace();
  SessionSpace(const SessionSpace&) = delete;
  SessionSpace& operator=(const SessionSpace&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  // The arguments of kNsenter that run a program in the holder's namespaces, "--" last, while
  // the holder lives; nothing once it has ended. The holder stays unreaped until end(), so the
  // pid named is never another process's.
  std::optional<std::vector<std::string>> entry() const;
  // Whether a program started in it runs as root of a user namespace of the holder's.
  bool in_user_namespace() const { return user_ns_; }
  // Kills and reaps the holder; the tmpfs goes once no sandbox is left in it.
  void end();

 private:
  SessionSpace(std::filesystem::path folder, proc::Child holder, bool user_ns);

  const std::filesystem::path folder_;
  const bool user_ns_;
  mutable std::mutex m_;
  mutable std::optional<proc::Child> holder_;
};

}  // namespace sandbox
