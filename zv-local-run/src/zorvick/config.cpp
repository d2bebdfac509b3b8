// Config from the "helper.init" params.

#include "zorvick/config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "logging/log.h"
#include "posix/whole_file.h"
#include "store/store.h"
#include "unicode/text.h"

namespace zorvick {

namespace {

// Builds the client's settings from a base address and an optional credentials file. The file is
// read whole, checked as UTF-8 and trimmed, and its text is kept only if it holds a ":". A failed
// read or a bad encoding costs a warning, and the settings still come back, without basic auth.
std::optional<std::string> read_file(const std::filesystem::path& p, std::error_code& ec) {
  // The C calls would stop at a NUL and read another file than the one named.
  if (p.native().find('\0') != std::string::npos) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  auto text = posix::read_whole(p);
  if (!text) {
    ec = text.error();
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

Config Config::create(std::string_view base, const std::optional<std::filesystem::path>& basic_auth_file) {
  Config c;
  if (basic_auth_file) {
    std::error_code ec;
    auto text = read_file(*basic_auth_file, ec);
    if (!text || !unicode::is_utf8(*text)) {
      // An empty ec here means the read worked and the UTF-8 check failed; EILSEQ marks that case
      // and picks its message below.
      if (!ec) ec = std::error_code(EILSEQ, std::generic_category());
      logging::warn("zorvick", fmt::format("basic auth file not readable: {}",
                                           ec.value() == EILSEQ ? std::string("stream did not contain valid UTF-8")
                                                                : store::io_error_kind(ec)));
    } else {
      std::string_view t = unicode::trim(*text);
      if (t.find(':') != std::string_view::npos) c.basic_auth = std::string(t);
    }
  }
  // Only valid UTF-8 is trimmed, other bytes pass as they are. The loop then drops each trailing
  // slash, so " x// " becomes "x".
  std::string_view b = unicode::is_utf8(base) ? unicode::trim(base) : base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  c.base = std::string(b);
  return c;
}

}  // namespace zorvick
