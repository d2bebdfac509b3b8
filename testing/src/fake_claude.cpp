// The stand-in "claude" program's script.

#include "fake_claude.h"

#include <fstream>

#include "fake_program.h"

namespace testing_support {

namespace {

constexpr const char* kScript = R"PY(#!/usr/bin/env python3
import json, os, signal, subprocess, sys, time
args = sys.argv[1:]
if args == ["--version"]:
    print("2.1.310 (Claude Code)")
    sys.exit(0)
rec = os.environ.get("FAKE_CLAUDE_RECORD", "")
def record(name, text, mode="a"):
    if rec:
        with open(os.path.join(rec, name), mode) as f:
            f.write(text)
record("args", "".join(a + "\n" for a in args), "w")
record("cwd", os.getcwd() + "\n", "w")
sid = ""
for i, a in enumerate(args):
    if a in ("--session-id", "--resume") and i + 1 < len(args):
        sid = args[i + 1]
def subst(v):
    if isinstance(v, str):
        return v.replace("$SID", sid)
    if isinstance(v, list):
        return [subst(x) for x in v]
    if isinstance(v, dict):
        return {k: subst(x) for k, x in v.items()}
    return v
def readline():
    line = sys.stdin.readline()
    if line:
        record("input", line)
    return line
steps = []
scenario = os.environ.get("FAKE_CLAUDE_SCENARIO", "")
if scenario:
    with open(scenario) as f:
        steps = [json.loads(l) for l in f if l.strip()]
for s in steps:
    if "out" in s:
        sys.stdout.write(json.dumps(subst(s["out"]), ensure_ascii=False) + "\n"); sys.stdout.flush()
    elif "raw" in s:
        sys.stdout.write(s["raw"] + "\n"); sys.stdout.flush()
    elif "err" in s:
        sys.stderr.write(s["err"]); sys.stderr.flush()
    elif "until" in s:
        while True:
            line = readline()
            if not line or s["until"] in line:
                break
    elif "eof" in s:
        while readline():
            pass
    elif "exit" in s:
        sys.exit(s["exit"])
    elif "ignore_term" in s:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    elif "grandchild" in s:
        p = subprocess.Popen(["sleep", "1000"])
        with open(s["grandchild"], "w") as f:
            f.write(str(p.pid))
    elif "hang" in s:
        while True:
            time.sleep(1)
while readline():
    pass
)PY";

}  // namespace

std::filesystem::path write_fake_claude(const std::filesystem::path& dir) {
  auto path = write_program(dir, "claude", "");
  std::ofstream(path, std::ios::trunc) << kScript;
  return path;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testing_support
