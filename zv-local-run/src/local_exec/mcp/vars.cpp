// Variable expansion and the variable maps of MCP server configurations.

#include "local_exec/mcp/vars.h"

#include <algorithm>

#include "local_exec/exec/executor.h"
#include "unicode/text.h"

// Builds variable maps from the process environment and fills "${NAME}" references from such a
// map. Expansion scans left to right, copying literal text and values to a separate output, so an
// inserted value is never scanned for references itself. No state is kept between calls.
extern char** environ;

namespace mcp {

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

std::expected<std::string, std::string> expand_vars(std::string_view text, const Vars& vars,
                                                    const std::function<bool(std::string_view)>& fails) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::size_t close = text.find('}', open + 2);
    // An unclosed "${" ends the scan; stepping back to it lets the final append copy it as
    // written: "a${B" stays "a${B".
    if (close == std::string_view::npos) {
      pos = open;
      break;
    }
    std::string_view name = text.substr(open + 2, close - open - 2);
    pos = close + 1;
    // An invalid name is copied with its braces and the scan resumes after the "}". In "${A${B}"
    // the name is "A${B", so the whole text stays and B is not expanded.
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) {
      out.append(text.substr(open, pos - open));
      continue;
    }
    auto it = vars.find(std::string(name));
    if (it != vars.end()) {
      out.append(it->second);
    } else if (fails(name)) {
      // The first failing name ends the expansion, and the text built so far is dropped.
      return std::unexpected(std::string(name));
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::expected<std::string, std::string> expand_vars(std::string_view text, const Vars& vars, bool strict) {
  return expand_vars(text, vars, [strict](std::string_view) { return strict; });
}

Vars process_vars() {
  Vars out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // The first "=" splits the pair, so "A=b=c" gives A the value "b=c".
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = kv.substr(0, eq);
    std::string_view value = kv.substr(eq + 1);
    if (starts_with_any(name, {"ZV_", "TANDREL_"})) continue;
    if (!unicode::is_utf8(name) || !unicode::is_utf8(value)) continue;
    // emplace does not overwrite, so the first of duplicate names wins.
    out.emplace(std::string(name), std::string(value));
  }
  return out;
}

Vars command_vars(const Vars& vars) {
  auto kept = exec::filter_env(local_exec::EnvPairs(vars.begin(), vars.end()));
  return Vars(kept.begin(), kept.end());
}

}  // namespace mcp
