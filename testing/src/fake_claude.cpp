// The stand-in "claude" program's script.

#include "fake_claude.h"

#include <cctype>
#include <fstream>

#include "fake_program.h"

namespace testing_support {

namespace {

// The literal is a Python program that plays back a scripted session; write_fake_claude puts a
// shebang before it. A lone --version is answered before anything is recorded. Otherwise arguments
// and folder are recorded first, then the scenario's steps run in order, and input is read to its
// end. Steps that do not read leave input waiting, so $U0 is replaced only once an until or eof
// step has read a line with a uuid. Paced lines are due at fixed times: at 50 per second the line
// with index 3 is due 0.06 s after the start, so delays do not add up.
constexpr const char* kScript = R"PY(
import json, os, signal, subprocess, sys, time
args = sys.argv[1:]
if args == ["--version"]:
    print("2.1.310 (Claude Code)")
    sys.exit(0)
rec = os.environ.get("FAKE_CLAUDE_RECORD", "")
def record(name, text, mode="a"):
    if rec:
        path = os.path.join(rec, name)
        with open(path + ".new" if mode == "w" else path, mode) as f:
            f.write(text)
        if mode == "w":
            os.replace(path + ".new", path)  # whole or not at all for a reader
record("args", "".join(a + "\n" for a in args), "w")
record("cwd", os.getcwd() + "\n", "w")
sid = ""
for i, a in enumerate(args):
    if a in ("--session-id", "--resume") and i + 1 < len(args):
        sid = args[i + 1]
    elif a.startswith("--resume="):
        sid = a[len("--resume="):]
uuids = []
def subst(v):
    if isinstance(v, str):
        for i, u in enumerate(uuids):
            v = v.replace("$U%d" % i, u)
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
        try:
            u = json.loads(line).get("uuid")
            if isinstance(u, str):
                uuids.append(u)
        except Exception:
            pass
    return line
steps = []
scenario = os.environ.get("FAKE_CLAUDE_SCENARIO", "")
if scenario:
    with open(scenario) as f:
        steps = [json.loads(l) for l in f if l.strip()]
for s in steps:
    if "paced" in s:
        line = json.dumps(subst(s["paced"]), ensure_ascii=False) + "\n"
        gap, began = 1.0 / s["per_second"], time.monotonic()
        for i in range(s["count"]):
            late = began + i * gap - time.monotonic()
            if late > 0:
                time.sleep(late)
            sys.stdout.write(line); sys.stdout.flush()
    elif "out" in s:
        sys.stdout.write(json.dumps(subst(s["out"]), ensure_ascii=False) + "\n"); sys.stdout.flush()
    elif "raw" in s:
        sys.stdout.write(s["raw"] + "\n"); sys.stdout.flush()
    elif "flood" in s:
        chunk = "x" * 65536
        for _ in range(s["flood"] // 65536):
            sys.stdout.write(chunk)
        sys.stdout.flush()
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
    elif "setsid" in s:
        subprocess.Popen(["setsid", "sleep", s["setsid"]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    elif "grandchild" in s:
        p = subprocess.Popen(["sleep", "1000"])
        with open(s["grandchild"], "w") as f:
            f.write(str(p.pid))
    elif "pid" in s:
        with open(s["pid"] + ".new", "w") as f:
            f.write(str(os.getpid()))
        os.replace(s["pid"] + ".new", s["pid"])
    elif "touch" in s:
        open(s["touch"], "w").close()
    elif "wait_file" in s:
        while not os.path.exists(s["wait_file"]):
            time.sleep(0.005)
    elif "hang" in s:
        while True:
            time.sleep(1)
while readline():
    pass
)PY";

}  // namespace

std::filesystem::path write_fake_claude(const std::filesystem::path& dir) {
  // Called for the folder, the file and its 0755 mode. The shell body is overwritten below, and
  // truncating an existing file keeps its mode.
  auto path = write_program(dir, "claude", "");
  // The system's interpreter, started directly: a version manager's shim on PATH can cost a
  // second per start.
  std::error_code ec;
  // -I runs Python isolated, so PYTHON* variables and the user's site folder from the test's
  // environment do not affect the script. The env form goes without it, since a shebang passes
  // everything after the program as one argument.
  std::string shebang = std::filesystem::exists("/usr/bin/python3", ec) ? "#!/usr/bin/python3 -I" : "#!/usr/bin/env python3";
  // No line end is added between the two: kScript begins with the newline that follows its opening
  // delimiter, and that ends the shebang line.
  std::ofstream(path, std::ios::trunc) << shebang << kScript;
  return path;
}

std::filesystem::path claude_transcript_dir(const std::filesystem::path& config, const std::filesystem::path& workdir) {
  std::string name = workdir.string();
  for (char& c : name) {
    // Works byte by byte: "/tmp/my_app" becomes "-tmp-my-app", and in the default C locale a
    // two-byte UTF-8 letter becomes two dashes. The cast is needed because isalnum is undefined
    // for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  return config / "projects" / name;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  // A last line without a line end is still returned, while a final line end adds no empty entry.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace testing_support
