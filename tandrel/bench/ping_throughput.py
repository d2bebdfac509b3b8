#!/usr/bin/env python3
"""Pipes N "helper.ping" requests through the helper and reports replies per second and peak
memory. Runs twice (N/10 and N lines) so that memory growth with the number of lines shows.

    tandrel/bench/ping_throughput.py [--binary build/tandrel/tandrel] [--lines 1000000] [--cpu 0]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time


def run(binary, lines, cpu):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.jsonl")
        with open(src, "w") as f:
            for i in range(lines):
                f.write('{"id":%d,"method":"helper.ping"}\n' % i)
        cmd = ["/usr/bin/time", "-v"]
        if cpu is not None:
            cmd += ["taskset", "-c", str(cpu)]
        cmd += [binary]
        with open(src, "rb") as stdin:
            start = time.monotonic()
            p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            elapsed = time.monotonic() - start
        replies = p.stdout.count(b"\n")
        rss = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
        return replies, elapsed, int(rss.group(1)) if rss else -1, p.returncode


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "../../build/tandrel/tandrel"))
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--cpu", type=int, default=0, help="pin the helper to this core (-1: no pinning)")
    args = ap.parse_args()
    cpu = None if args.cpu < 0 else args.cpu
    for n in (args.lines // 10, args.lines):
        replies, elapsed, rss_kb, rc = run(args.binary, n, cpu)
        print(f"lines={n} replies={replies} exit={rc} seconds={elapsed:.2f} "
              f"replies_per_second={replies / elapsed:,.0f} peak_rss_mib={rss_kb / 1024:.1f}")
        if replies != n or rc != 0:
            print("FAILED: not every request got its reply", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
