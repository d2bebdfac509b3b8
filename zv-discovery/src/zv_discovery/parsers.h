// The three parsers of the discovery scan: skill folders (SKILL.md), Claude Code's record of
// installed plugins, and MCP configuration files. None fails: what cannot be read gives
// no item.
#pragma once

#include <vector>

#include "zv_discovery/hit.h"

namespace zv_discovery::parsers {

std::vector<Scanned> skill_frontmatter(const Hit& hit);
std::vector<Scanned> claude_plugins(const Hit& hit);
std::vector<Scanned> mcp_servers(const Hit& hit);

}  // namespace zv_discovery::parsers
