#!/usr/bin/env python3
"""peak.py CMD...: runs CMD and prints "wall_s peak_mb": the wall time, and the peak of the
resident memory of CMD and every process under it, plus what /dev/shm gained meanwhile.

The watcher must not compete with what it measures on a two-core machine: the resident
sizes are read every 50 ms and the process tree, which takes a scan of all of /proc, every
250 ms (the tools a run starts live far longer); CMD's own peak between samples comes from
the kernel when it ends."""
import os
import subprocess
import sys
import time

SAMPLE = 0.05
RESCAN = 0.25


def descendants(root):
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
    return tree


def rss(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
                        break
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
peak, tree, scanned = 0, {proc.pid}, 0.0
while True:
    pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
    if pid:
        break
    now = time.monotonic()
    if now - scanned >= RESCAN:
        tree, scanned = descendants(proc.pid), now
    peak = max(peak, rss(tree) + max(0, shm_used() - shm0))
    time.sleep(SAMPLE)
wall = time.monotonic() - start
peak = max(peak, usage.ru_maxrss * 1024)
print(f"{wall:.2f} {peak / 2**20:.0f}")
sys.exit(os.waitstatus_to_exitcode(status))
