#!/usr/bin/env bash
# Installs the peers the tests talk to (the coding agents Claude Code and Codex, and an MCP server
# that exercises the whole protocol), at pinned versions, from npm into
# a prefix of their own, $TANDREL_PEERS (default ./build/peers). Idempotent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${TANDREL_PEERS:-${TANDREL_BUILD_DIR:-$root/build}/peers}
peers=("@anthropic-ai/claude-code@2.1.348" "@openai/codex@0.177.3"
  "@modelcontextprotocol/server-everything@2026.8.31")

if ! command -v npm >/dev/null 2>&1; then
  echo "install-peers: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$prefix"
stamp="$prefix/.installed"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${peers[*]}" ] &&
  [ -x "$prefix/node_modules/.bin/claude" ] && [ -x "$prefix/node_modules/.bin/codex" ] &&
  [ -x "$prefix/node_modules/.bin/mcp-server-everything" ]; then
  exit 0
fi
echo "install-peers: ${peers[*]} into $prefix" >&2
(cd "$prefix" && npm install --no-save --no-audit --no-fund --loglevel=error --prefix "$prefix" "${peers[@]}")
echo "${peers[*]}" >"$stamp"
