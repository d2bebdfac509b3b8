// Running a piece of a test as an unprivileged user, so that "permission denied" holds even
// when the tests run as root (who ignores file modes).
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// The uid and gid that root drops to.
inline constexpr unsigned kNobody = 65534;

// Runs `body` in a forked child; when the test runs as root the child first becomes
// nobody. Returns what the body returned, or "child failed" when it did not finish. The
// body must not rely on threads of the parent (only the calling thread survives a fork).
std::string as_other_user(const std::function<std::string()>& body);

}  // namespace testing_support
