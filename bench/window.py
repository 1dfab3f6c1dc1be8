#!/usr/bin/python3
"""Window figures: start to first painted page, idle memory of all the application's
processes, a dropped 100 MB file from drop to result row beside the engine's own time, 200
photos picked and the same 200 dropped (first action to summary), each process's idle
memory before and after, and closing to exit, idle and busy. Run inside an X session by
window.sh, with a fresh HOME."""
import os
import shutil
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e  # noqa: E402

ROOT = e2e.ROOT
SHIPPED = os.path.join(ROOT, "build", "korvello")
RUNS = 3


def painted(wid):
    """True once the "Choose files…" button's gradient is on screen. One pixel read through
    GDK: a screenshot program per look would take a core's worth of the start it watches."""
    pixbuf = Gdk.pixbuf_get_from_window(foreign_window(wid), 300, 385, 1, 1)
    if pixbuf is None:
        return False
    r, g, b = pixbuf.get_pixels()[:3]
    return r < 80 and g > 140 and b > 100


_windows = {}


def foreign_window(wid):
    if wid not in _windows:
        Gdk.init([])
        display = Gdk.Display.get_default()
        _windows[wid] = GdkX11.X11Window.foreign_new_for_display(display, int(wid))
    return _windows[wid]


def process_tree(pid):
    pids = [pid]
    for p in pids:
        children = subprocess.run(["ps", "-o", "pid=", "--ppid", str(p)], capture_output=True,
                                  text=True).stdout.split()
        pids += [int(c) for c in children]
    return pids


def memory_kb(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if parts[0] in ("Rss:", "Pss:"):
                    fields[parts[0][:-1]] = int(parts[1])
        with open(f"/proc/{pid}/comm") as f:
            fields["name"] = f.read().strip()
    except OSError:
        pass
    return fields


def start_and_idle(runs=RUNS, settle=True):
    times, memory = [], None
    for run in range(runs):
        t0 = time.monotonic()
        proc = subprocess.Popen([SHIPPED], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wid = e2e.wait_for(lambda: e2e.xdo("search", "--onlyvisible", "--name", "^Korvello$"),
                           30, 0.02)
        wid = wid.split()[0]
        e2e.wait_for(lambda: painted(wid), 30, 0.02)
        times.append(time.monotonic() - t0)
        if settle and run == runs - 1:
            time.sleep(8)  # let start-up work and the automatic update check settle
            memory = [memory_kb(p) for p in process_tree(proc.pid)]
        proc.terminate()
        proc.wait(10)
    return times, memory


def engine_seconds(path):
    t0 = time.monotonic()
    out = subprocess.run([os.path.join(ROOT, "build", "korvello-clean"), path],
                         capture_output=True, text=True)
    elapsed = time.monotonic() - t0
    for name in os.listdir(os.path.dirname(path)):
        if "(clean" in name:
            os.remove(os.path.join(os.path.dirname(path), name))
    return elapsed, out.stdout.strip()


def dropped_seconds(d, wid, files, done):
    """Drags `files` from another window onto the drop zone: seconds from the drop until
    `done()`."""
    left, top, width, _ = e2e.geometry(wid)
    source = subprocess.Popen([os.path.join(e2e.HERE, "drag_source.py"), str(left + width + 40),
                               str(top + 40), *files],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        swid = e2e.wait_for(lambda: e2e.xdo("search", "--onlyvisible", "--name",
                                            "^drag source$"), 15).split()[0]
        sl, st, sw, sh = e2e.geometry(swid)
        tx, ty = e2e.screen_point(d, wid, "#drop")
        e2e.drag(sl + sw // 2, st + sh // 2, tx, ty, lambda: None)
        dropped = time.monotonic()
        e2e.wait_for(done, 900, 0.05)
        return time.monotonic() - dropped
    finally:
        source.terminate()
        source.wait(10)


def drop_seconds(path):
    d = e2e.Driver()
    d.start()
    try:
        wid = e2e.app_window()
        took = dropped_seconds(d, wid, [path],
                               lambda: (lambda rs: rs and not rs[0]["busy"])(e2e.rows(d)))
        return took, e2e.rows(d)[0]
    finally:
        d.quit()


def photos(folder, count=200):
    """`count` copies of one 12 MP camera-like JPEG with EXIF, named p000.jpg..."""
    os.makedirs(folder, exist_ok=True)
    first = os.path.join(folder, "p000.jpg")
    subprocess.run(["convert", "-size", "4000x3000", "plasma:", "-quality", "90", first], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Cam", "-Artist=Jane Roe",
                    "-GPSLatitude=48.85", "-GPSLatitudeRef=N", first], check=True)
    files = [first]
    for i in range(1, count):
        files.append(os.path.join(folder, f"p{i:03}.jpg"))
        shutil.copy(first, files[-1])
    return files


def remove_copies(*folders):
    for folder in folders:
        for root, dirs, names in os.walk(folder):
            for n in names:
                if "(clean" in n:
                    os.remove(os.path.join(root, n))


def pss_by_process(pid):
    return [memory_kb(p) for p in process_tree(pid)]


def summed_up(d):
    return d.js("return document.querySelectorAll('#res > .batch > .row.sum').length")


def picked_seconds(d, files):
    """The 200 as a pick cleans them: handed to the window (its command line, Open With),
    which runs the pick's own clean_files; seconds from the hand-over to the summary. (A
    dialog typed into by xdotool would time the typing.)"""
    t0 = time.monotonic()
    subprocess.run([e2e.APP, *files], timeout=60, capture_output=True)
    e2e.wait_for(lambda: summed_up(d), 900, 0.05)
    return time.monotonic() - t0


def print_memory(label, memory):
    for m in memory:
        print(f"  {label:<13} {m.get('name', '?'):<22} PSS {m.get('Pss', 0) / 1024:7.1f} MiB"
              f"   RSS {m.get('Rss', 0) / 1024:7.1f} MiB")


def batches(home):
    """200 photos picked, then the same 200 dropped, in one window; memory around them."""
    folder = os.path.join(home, "photos")
    files = photos(folder)
    downloads = os.path.join(home, "Downloads")
    d = e2e.Driver()
    d.start()
    try:
        wid = e2e.app_window()
        pid = int(e2e.xdo("getwindowpid", wid))
        time.sleep(5)
        print_memory("idle before", pss_by_process(pid))
        picked = picked_seconds(d, files)
        remove_copies(folder)
        d.js("window.dispatchEvent(new Event('korvelloclear'))")
        dropped = dropped_seconds(d, wid, files, lambda: summed_up(d))
        time.sleep(30)
        after = pss_by_process(pid)
        print_memory("idle after", after)
        print(f"200 photos: picked {picked:.1f} s, dropped {dropped:.1f} s (hand-over or drop "
              f"to summary); dropped / picked {dropped / picked:.2f} (goal <= 1.2)")
        print(f"main process idle 30 s after the batches: PSS {after[0].get('Pss', 0) / 1024:.0f} "
              f"MiB (goal <= 200)")
    finally:
        d.quit()
        remove_copies(folder, downloads)
    return files


def close_seconds(files):
    """Closing the window as its close button does, to the process's end: idle, and with
    the 200 photos being cleaned."""
    out = []
    for label, args in (("idle", []), ("busy", files)):
        proc = subprocess.Popen([SHIPPED, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wid = e2e.wait_for(lambda: e2e.xdo("search", "--onlyvisible", "--pid", proc.pid,
                                           "--name", "^Korvello$"), 30, 0.02).split()[0]
        e2e.wait_for(lambda: painted(wid), 30, 0.02)
        time.sleep(3)
        t0 = time.monotonic()
        subprocess.run(["wmctrl", "-i", "-c", wid], check=False)
        proc.wait(30)
        out.append((label, time.monotonic() - t0))
    remove_copies(os.path.dirname(files[0]))
    print("close to exit: " + ", ".join(f"{label} {t:.2f} s" for label, t in out)
          + " (goals: idle <= 0.3 s, busy <= 2 s)")


def main():
    home = os.environ["HOME"]
    if sys.argv[1:] == ["--start"]:
        # The start alone, warm: one start first fills the caches a desktop has filled anyway.
        start_and_idle(runs=1, settle=False)
        times, _ = start_and_idle(runs=5, settle=False)
        print(f"start to first painted page, warm: {min(times):.2f} s best, "
              f"{sorted(times)[len(times) // 2]:.2f} s median of {len(times)}")
        return
    times, memory = start_and_idle()
    print(f"start to first painted page: {min(times):.2f} s best, "
          f"{sorted(times)[len(times) // 2]:.2f} s median of {RUNS}")
    total_pss = sum(m.get("Pss", 0) for m in memory)
    total_rss = sum(m.get("Rss", 0) for m in memory)
    for m in memory:
        print(f"  idle {m.get('name', '?'):<22} PSS {m.get('Pss', 0) / 1024:7.1f} MiB"
              f"   RSS {m.get('Rss', 0) / 1024:7.1f} MiB")
    print(f"idle memory, all {len(memory)} processes: PSS {total_pss / 1024:.1f} MiB, "
          f"RSS {total_rss / 1024:.1f} MiB")

    path = sys.argv[1] if len(sys.argv) > 1 else None
    if not path:
        path = os.path.join(home, "big", "big-100mb.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(os.urandom(100 * 1024 * 1024))
    size_mb = os.path.getsize(path) / 1e6
    engine, line = engine_seconds(path)
    window, row = drop_seconds(path)
    print(f"dropped {os.path.basename(path)} ({size_mb:.0f} MB): drop to result row "
          f"{window:.2f} s; engine alone (korvello-clean) {engine:.2f} s; "
          f"ratio {window / engine:.1f}x")
    print(f"  row: {row['nm']} / {row['meta'][0] if row['meta'] else ''}")
    print(f"  engine: {line[:120]}")
    files = batches(home)
    close_seconds(files)


if __name__ == "__main__":
    main()
