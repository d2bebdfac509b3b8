// Variables of MCP server configurations: the "${NAME}" references in "env" and "headers"
// values, and the variable maps they are filled from.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace mcp {

using Vars = std::map<std::string, std::string>;

// Replaces each "${NAME}" (NAME of ASCII letters, digits and "_") by its value, inserted
// verbatim, in one pass. A name the map lacks fails when `fails(name)` says so (the error is
// the name) and expands to nothing otherwise; anything else, "$NAME" included, stays as written.
std::expected<std::string, std::string> expand_vars(std::string_view text, const Vars& vars,
                                                    const std::function<bool(std::string_view)>& fails);
// Every missing name fails in strict mode, none otherwise.
std::expected<std::string, std::string> expand_vars(std::string_view text, const Vars& vars, bool strict);

// This process's environment without the names beginning with "ZV_" or "TANDREL_" (and without
// pairs that are not UTF-8), read anew at each call.
Vars process_vars();

// The environment a cloud-named program starts from: the variables that the executor's filter
// leaves to cloud commands (no agent, helper or secret-like names).
Vars command_vars(const Vars& vars);

}  // namespace mcp
