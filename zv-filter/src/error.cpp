// Texts of the filter's errors.

#include "error.h"

#include <fmt/format.h>

namespace zv_filter {

// Builds the two failure values, each filling only the fields its kind uses, and renders them as
// text, with the cause from the parser or from the system's error code.
Error Error::gitignore(std::string base, std::string cause) {
  return Error{Kind::Gitignore, std::move(base), std::move(cause), {}, false};
}

Error Error::read_dir(std::string dir, std::error_code io) { return Error{Kind::ReadDir, std::move(dir), {}, io, false}; }

std::string Error::message() const {
  if (kind == Kind::Gitignore) return fmt::format("failed to parse .gitignore ({}): {}", path, cause);
  return fmt::format("failed to read directory ({}): {}", path, io.message());
}

}  // namespace zv_filter
