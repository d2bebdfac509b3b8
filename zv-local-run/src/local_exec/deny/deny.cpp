// Deny patterns compiled with RE2, one compiled program per pattern for the whole process.

#include "local_exec/deny/deny.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace deny {

namespace {

const re2::RE2& compiled(const Pattern& p) {
  static std::mutex m;
  static std::map<std::string_view, std::unique_ptr<re2::RE2>> cache;
  std::lock_guard lock(m);
  auto& slot = cache[p.regex];
  if (!slot) {
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(p.regex.data(), p.regex.size()), re2::RE2::Quiet);
    if (!re->ok()) throw std::logic_error(std::string(p.compile_failure));
    slot = std::move(re);
  }
  return *slot;
}

}  // namespace

bool Pattern::search(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), compiled(*this));
}

}  // namespace deny
