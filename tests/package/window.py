#!/usr/bin/python3
"""The extracted package's korvello in an X session: it paints the page, names its window
by the application ID, takes files from a second start into its one window, and is gone
within two seconds of its window closing, even while its video tool hangs or the PDF
library walks a hostile page tree. Usage:
window.py ROOT, where ROOT holds the extracted package. Run by run.sh with a fresh HOME."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from e2e import ROOT, check, failures, make_jpeg, wait_for, xdo  # noqa: E402

FS = os.path.abspath(sys.argv[1])
APP = os.path.join(FS, "usr", "bin", "korvello")
BUNDLED_BIN = os.path.join(FS, "usr", "share", "korvello", "bin")
SHOTS = os.path.join(ROOT, "build", "package-shots")
APP_ID = "app.korvello.Korvello"
CLOSE_LIMIT = 2.0


def shot(name, wid):
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", wid, path], check=False, stderr=subprocess.DEVNULL)
    return path


def colours(png):
    out = subprocess.run(["identify", "-format", "%k", png], capture_output=True, text=True)
    return int(out.stdout or 0)


def windows():
    return xdo("search", "--onlyvisible", "--name", "^Korvello$").split()


def start(*args):
    proc = subprocess.Popen([APP, *args])
    found = wait_for(lambda: xdo("search", "--onlyvisible", "--pid", proc.pid,
                                 "--name", "^Korvello$").split(), 30)
    return proc, (found[0] if found else None)


def close(proc, wid):
    """Closes the window as its title bar's close button does; the seconds until the
    process has ended, or None when it outlives ten."""
    began = time.monotonic()
    subprocess.run(["wmctrl", "-i", "-c", wid], check=False)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    return time.monotonic() - began


def alive(pid):
    """True while `pid` or anything in its process group still runs."""
    out = subprocess.run(["ps", "-eo", "pid=,pgid=,stat="], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        p, g, stat = line.split()[:3]
        if (p == str(pid) or g == str(pid)) and not stat.startswith("Z"):
            return True
    return False


def paints_and_names_itself(work):
    proc, wid = start()
    if not check(bool(wid), "the extracted korvello opens its window"):
        proc.kill()
        return
    time.sleep(3)
    png = shot("01-start", wid)
    check(colours(png) > 200, "the page is painted (screenshot build/package-shots/01-start.png)",
          colours(png))
    wm_class = subprocess.run(["xprop", "-id", wid, "WM_CLASS", "_GTK_APPLICATION_ID"],
                              capture_output=True, text=True).stdout
    check(f'"{APP_ID}", "{APP_ID}"' in wm_class and f'_GTK_APPLICATION_ID(UTF8_STRING) = "{APP_ID}"'
          in wm_class, "the window's class and application are the application ID", wm_class)
    took = close(proc, wid)
    check(took is not None and took < CLOSE_LIMIT, "an idle window closes at once", took)


def second_start_joins_the_first(work):
    first, second = os.path.join(work, "first.jpg"), os.path.join(work, "second.jpg")
    make_jpeg(first)
    make_jpeg(second)
    proc, wid = start(first)
    if not check(bool(wid), "korvello FILE opens its window"):
        proc.kill()
        return
    check(bool(wait_for(lambda: os.path.exists(os.path.join(work, "first (clean).jpg")), 20)),
          "the file handed at start is cleaned beside the original")
    began = time.monotonic()
    other = subprocess.run([APP, second], timeout=30)
    check(other.returncode == 0 and time.monotonic() - began < 10,
          "a second korvello hands its file over and ends", other.returncode)
    check(bool(wait_for(lambda: os.path.exists(os.path.join(work, "second (clean).jpg")), 20)),
          "the running instance cleans the second file beside its original")
    time.sleep(1)
    shot("02-two-files", wid)
    check(windows() == [wid], "still one window", windows())
    check(proc.poll() is None, "the first instance still runs")
    took = close(proc, wid)
    check(took is not None and took < CLOSE_LIMIT, "the window closes at once", took)


def scratch_entries():
    """Our scratch names in the places a run could leave them."""
    found = set()
    for folder in ("/dev/shm", tempfile.gettempdir()):
        try:
            found.update(os.path.join(folder, n) for n in os.listdir(folder) if n.startswith("kv-"))
        except OSError:
            pass
    return found


def scratch_left(before):
    """Scratch entries made since `before` that stay: a process that ended mid-work cannot
    remove its own, while those of other programs on the machine come and go."""
    first = scratch_entries() - before
    time.sleep(2)
    return first & scratch_entries()


def closing_during_a_video_ends_everything(work):
    """A slow ffmpeg in the package's bundled bin directory, found through the start-up PATH."""
    os.makedirs(BUNDLED_BIN, exist_ok=True)
    pids = os.path.join(work, "ffmpeg.pids")
    tools = {
        "ffprobe": "#!/bin/sh\nprintf '{\"streams\":[{\"codec_type\":\"video\"}],\"format\":{}}'\n",
        # Records its process id and its arguments.
        "ffmpeg": f"#!/bin/sh\necho $$ \"$@\" >> '{pids}'\ntrap '' TERM INT HUP\nsleep 600\n",
    }
    for name, script in tools.items():
        path = os.path.join(BUNDLED_BIN, name)
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
    video = os.path.join(work, "clip.mp4")
    with open(video, "wb") as f:
        f.write(b"\x00\x00\x00\x18ftypisom" + bytes(4096))
    scratch_before = scratch_entries()
    try:
        proc, wid = start(video)
        if not check(bool(wid), "korvello VIDEO opens its window"):
            proc.kill()
            return
        check(bool(wait_for(lambda: os.path.exists(pids), 20)),
              "the bundled bin directory's ffmpeg runs")
        words = open(pids).read().split() if os.path.exists(pids) else []
        ffmpeg = int(words[0]) if words else -1
        after_i = words[words.index("-i") + 1] if "-i" in words else ""
        check(after_i.startswith("file:/dev/fd/"),
              "the video is read from the original's descriptor, with no scratch copy", after_i)
        took = close(proc, wid)
        check(took is not None and took < CLOSE_LIMIT,
              "closing during a video ends the process within 2 s", took)
        wait_for(lambda: not alive(ffmpeg), 0.5, 0.1)  # an orphan would still be running
        check(ffmpeg > 0 and not alive(ffmpeg), "no child process remains", ffmpeg)
        left = scratch_left(scratch_before)
        check(not left, "no scratch file remains", sorted(left))
        check(not os.path.exists(os.path.join(work, "clip (clean).mp4")),
              "no partial copy is left beside the original")
    finally:
        for name in tools:
            os.remove(os.path.join(BUNDLED_BIN, name))


def deep_page_tree_pdf(path, depth):
    """A PDF whose page tree nests `depth` levels: valid, and slow for the PDF library to walk."""
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    for level in range(depth):
        number = 2 + level
        kid = number + 1
        parent = b"" if level == 0 else b" /Parent %d 0 R" % (number - 1)
        objects.append(b"<< /Type /Pages /Kids [%d 0 R] /Count 1%s >>" % (kid, parent))
    objects.append(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 10 10] >>" % (depth + 1))
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def closing_during_a_slow_pdf_ends_everything(work):
    """The PDF library's own walk of a hostile page tree runs for seconds without asking
    whether to stop; closing must still end the process at once and leave nothing."""
    pdf = os.path.join(work, "deep.pdf")
    deep_page_tree_pdf(pdf, 100_000)
    scratch_before = scratch_entries()
    proc, wid = start(pdf)
    if not check(bool(wid), "korvello PDF opens its window"):
        proc.kill()
        return
    time.sleep(1)
    check(proc.poll() is None and not os.path.exists(os.path.join(work, "deep (clean).pdf")),
          "the slow PDF is still being cleaned when the window closes")
    took = close(proc, wid)
    check(took is not None and took < CLOSE_LIMIT,
          "closing during a slow PDF ends the process within 2 s", took)
    left = scratch_left(scratch_before)
    check(not left, "no scratch file remains", sorted(left))
    check(not os.path.exists(os.path.join(work, "deep (clean).pdf")),
          "no partial copy is left beside the original")


def main():
    work = os.path.join(os.environ["HOME"], "work")
    os.makedirs(work)
    paints_and_names_itself(work)
    second_start_joins_the_first(work)
    closing_during_a_video_ends_everything(work)
    closing_during_a_slow_pdf_ends_everything(work)
    print(f"{len(failures)} package check(s) failed" if failures else "all package checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
