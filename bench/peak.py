#!/usr/bin/env python3
"""peak.py CMD...: runs CMD and prints "wall_s peak_mb": the wall time, and the peak of the
resident memory of CMD and every process under it, plus what /dev/shm gained meanwhile."""
import os
import subprocess
import sys
import time


def tree_rss(root):
    parents = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            parents[int(pid)] = int(rest[1])
        except (OSError, IndexError):
            pass
    tree, frontier = {root}, [root]
    while frontier:
        p = frontier.pop()
        for child, parent in parents.items():
            if parent == p and child not in tree:
                tree.add(child)
                frontier.append(child)
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def shm_used():
    try:
        s = os.statvfs("/dev/shm")
        return (s.f_blocks - s.f_bfree) * s.f_frsize
    except OSError:
        return 0


shm0 = shm_used()
start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
peak = 0
while proc.poll() is None:
    peak = max(peak, tree_rss(proc.pid) + max(0, shm_used() - shm0))
    time.sleep(0.01)
wall = time.monotonic() - start
print(f"{wall:.2f} {peak / 2**20:.0f}")
sys.exit(proc.returncode)
