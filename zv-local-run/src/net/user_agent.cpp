// The handshake user agent.

#include "net/user_agent.h"

#include <algorithm>

namespace net {

// Leaves exactly one user-agent entry in the list: the first match, compared without regard to
// case, keeps its place and spelling but gets the new value, later matches are erased, and without
// a match an entry is appended.
void ws_user_agent(std::vector<std::pair<std::string, std::string>>& headers) {
  auto is_ua = [](const std::pair<std::string, std::string>& h) {
    return std::equal(h.first.begin(), h.first.end(), std::string_view("user-agent").begin(),
                      std::string_view("user-agent").end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  auto it = std::find_if(headers.begin(), headers.end(), is_ua);
  if (it == headers.end()) {
    headers.emplace_back("User-Agent", std::string(kUserAgent));
    return;
  }
  it->second = std::string(kUserAgent);
  headers.erase(std::remove_if(std::next(it), headers.end(), is_ua), headers.end());
}

}  // namespace net
