#!/usr/bin/env python3
"""Pipes N "helper.ping" requests through the helper and reports replies per second, peak memory
and the rate against a minimal line echo (one reply line written and flushed per line read)
measured in the same run, pinned to one core and free on every core.

    tandrel/bench/ping_throughput.py [--binary build/tandrel/tandrel] [--lines 300000] [--cpu 0]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

# The yardstick: the least a line protocol costs (read a line, write a line, flush).
ECHO_C = r"""
#include <stdio.h>
int main(void) {
  static char line[1 << 16];
  while (fgets(line, sizeof line, stdin)) {
    fputs("{\"id\":0,\"result\":{\"pong\":true,\"protocol\":1}}\n", stdout);
    fflush(stdout);
  }
  return 0;
}
"""


def run(cmd, src, cpu):
    full = ["/usr/bin/time", "-v"]
    if cpu is not None:
        full += ["taskset", "-c", str(cpu)]
    full += cmd
    with open(src, "rb") as stdin:
        start = time.monotonic()
        p = subprocess.run(full, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.monotonic() - start
    replies = p.stdout.count(b"\n")
    rss = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    switches = sum(int(m) for m in re.findall(rb"context switches: (\d+)", p.stderr))
    return replies, elapsed, int(rss.group(1)) if rss else -1, switches, p.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "../../build/tandrel/tandrel"))
    ap.add_argument("--lines", type=int, default=300_000)
    ap.add_argument("--cpu", type=int, default=0, help="the core for the pinned runs")
    args = ap.parse_args()
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        echo = os.path.join(tmp, "echo")
        with open(echo + ".c", "w") as f:
            f.write(ECHO_C)
        subprocess.run(["cc", "-O2", "-o", echo, echo + ".c"], check=True)
        for n in (args.lines // 10, args.lines):
            src = os.path.join(tmp, f"in-{n}.jsonl")
            with open(src, "w") as f:
                for i in range(n):
                    f.write('{"id":%d,"method":"helper.ping"}\n' % i)
            for label, cpu in (("pinned", args.cpu), ("free", None)):
                e_replies, e_secs, _, _, _ = run([echo], src, cpu)
                replies, secs, rss_kb, switches, rc = run([args.binary], src, cpu)
                rate, e_rate = replies / secs, e_replies / e_secs
                print(f"{label:6} lines={n} replies={replies} exit={rc} replies_per_second={rate:,.0f} "
                      f"echo_per_second={e_rate:,.0f} ratio={rate / e_rate:.2f} "
                      f"context_switches={switches} peak_rss_mib={rss_kb / 1024:.1f}")
                if replies != n or rc != 0:
                    print("FAILED: not every request got its reply", file=sys.stderr)
                    failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
