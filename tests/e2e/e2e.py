#!/usr/bin/python3
"""End-to-end checks of the real application, driven through its window: WebKitWebDriver
reads the page, xdotool does what a person does (clicks, the file dialog, a drag from
another application). Run inside an X session by run.sh, with a fresh HOME."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
APP = os.path.join(ROOT, "build", "e2e", "korvello")
SHOTS = os.path.join(ROOT, "build", "e2e-shots")
HERE = os.path.dirname(os.path.abspath(__file__))


def supported_formats():
    """What the build's format table lists, as korvello-formats wrote it for the build."""
    with open(os.path.join(ROOT, "build", "e2e", "data", "formats.cmake"), encoding="utf-8") as f:
        return re.search(r'set\(KORVELLO_SUPPORTED_FORMATS "(.*)"\)', f.read()).group(1)


def unsupported():
    """The sentence the window shows for a file no cleaner takes."""
    return "Unsupported file type. Supported: " + supported_formats() + "."


MARKUP_NAME = "<b>bold & co.txt"

failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok or not detail else ": " + str(detail)))
    if not ok:
        failures.append(what)
    return ok


def wait_for(fn, limit=20.0, step=0.2):
    end = time.time() + limit
    while True:
        value = fn()
        if value or time.time() > end:
            return value
        time.sleep(step)


def xdo(*args):
    return subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True,
                          check=False).stdout.strip()


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")],
                   check=False, stderr=subprocess.DEVNULL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """A WebDriver session on the application through WebKitWebDriver."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sid = None
        wait_for(self._listening, 10)

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), 0.2).close()
            return True
        except OSError:
            return False

    def req(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        r = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                   method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(r, timeout=300) as answer:
                return json.loads(answer.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read()[:300]!r}") from None

    def start(self, *files):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": APP, "args": ["--automation", *files]}}}}
        self.sid = self.req("POST", "/session", caps)["value"]["sessionId"]
        wait_for(lambda: self.js("return document.readyState === 'complete' && "
                                 "!!window.korvello"), 20)

    def js(self, script, *args):
        return self.req("POST", f"/session/{self.sid}/execute/sync",
                        {"script": script, "args": list(args)})["value"]

    def js_async(self, script, *args):
        return self.req("POST", f"/session/{self.sid}/execute/async",
                        {"script": script, "args": list(args)})["value"]

    def close_window(self):
        try:
            self.req("DELETE", f"/session/{self.sid}/window")
        except RuntimeError:
            pass

    def quit(self):
        try:
            self.req("DELETE", f"/session/{self.sid}")
        except (RuntimeError, OSError):
            pass
        self.proc.terminate()
        self.proc.wait(10)


# Every row of the list: batch by batch, newest first, each batch's rows in the order of its
# input (a running batch's busy row first). A row's name line as seen: its state in words is
# for screen readers.
ROWS_JS = """const seen = (e) => {
  const c = e.cloneNode(true);
  c.querySelectorAll('.sr').forEach((s) => s.remove());
  return c.textContent.trim();
};
return [...document.querySelectorAll(
    '#res > .row, #res > .batch > .row[data-busy], #res > .batch > .rows > .row')].map((r) => ({
  cls: r.className, nm: seen(r.querySelector('.nm')),
  meta: [...r.querySelectorAll('.meta')].map((e) => e.textContent),
  tags: [...r.querySelectorAll('.tag')].map((e) => e.textContent),
  buttons: [...r.querySelectorAll('button')].map((e) => e.textContent),
  busy: !!r.querySelector('.spin'), markup: r.querySelectorAll(".nm b").length }));"""


def rows(d):
    return d.js(ROWS_JS)


def summaries(d):
    """The summary line of each finished batch of several files, newest first."""
    return d.js("return [...document.querySelectorAll('#res > .batch > .row.sum')]"
                ".map((r) => r.textContent.replace(/\\s+/g, ' ').trim())")


def recent_files():
    path = os.path.join(os.environ["HOME"], ".local", "share", "recently-used.xbel")
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def app_window():
    found = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Korvello$").split(), 20)
    return found[0] if found else None


def geometry(wid):
    info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
    num = lambda key: int(re.search(key + r":\s+(-?\d+)", info).group(1))  # noqa: E731
    return (num("Absolute upper-left X"), num("Absolute upper-left Y"), num("Width"),
            num("Height"))


def screen_point(d, wid, selector):
    x, y = d.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                "return [r.left + r.width / 2, r.top + r.height / 2];", selector)
    left, top, _, _ = geometry(wid)
    return int(left + x), int(top + y)


def click_at(x, y):
    xdo("mousemove", x, y)
    time.sleep(0.3)
    xdo("click", 1)


def make_jpeg(path):
    """A small JPEG carrying EXIF with a camera, an author and a GPS position."""
    subprocess.run(["convert", "-size", "16x16", "gradient:red-blue", path], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Korvello Test Cam",
                    "-Artist=Jane Roe", "-GPSLatitude=48.85", "-GPSLatitudeRef=N",
                    "-GPSLongitude=2.35", "-GPSLongitudeRef=E", path], check=True)


def pick_through_dialog(folder):
    """Chooses every file in `folder` in the open dialog, as a person would by keyboard."""
    dialog = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Choose Files$"), 15)
    if not check(bool(dialog), "the open dialog appears"):
        return False
    dialog = dialog.split()[0]
    xdo("windowactivate", "--sync", dialog)
    time.sleep(0.5)
    xdo("key", "--clearmodifiers", "ctrl+l")
    time.sleep(0.3)
    xdo("type", "--delay", "20", folder)
    time.sleep(0.3)
    xdo("key", "Return")
    time.sleep(1.0)
    shot("02-dialog-folder")
    # Entering the folder leaves the focus in its file list: select everything, open. (When
    # the filter leaves one file, the location's completion has chosen it already.)
    if xdo("search", "--onlyvisible", "--name", "^Choose Files$"):
        xdo("key", "--clearmodifiers", "ctrl+a")
        time.sleep(0.5)
        shot("03-dialog-selected")
        xdo("key", "Return")
    return True


def main():
    home = os.environ["HOME"]
    downloads = os.path.join(home, "Downloads")
    work = os.path.join(home, "work")
    picks = os.path.join(work, "picks")
    os.makedirs(picks)
    make_jpeg(os.path.join(picks, "photo.jpg"))
    with open(os.path.join(picks, "notes.txt"), "w") as f:
        f.write("plain text\n")
    with open(os.path.join(picks, MARKUP_NAME), "w") as f:
        f.write("a name with markup\n")

    d = Driver()
    d.start()
    try:
        run_checks(d, downloads, work, picks)
    finally:
        d.quit()
    restart_keeps_skipped_version()
    second_start_adds_its_row_to_the_one_window(work)


def run_checks(d, downloads, work, picks):
    wid = app_window()
    check(bool(wid), "the window is on screen")
    time.sleep(1)
    shot("01-start")
    foot = d.js("return document.querySelector('.foot').innerText")
    version = os.environ["KORVELLO_VERSION"]
    # This build names no update server: no link to check, and the note says it is offline.
    check(f"v{version}" in foot and "update" not in foot.lower(),
          f"the footer reads v{version} and offers no update check", foot)
    note = d.js("return document.querySelector('.priv').innerText")
    check("No internet, no servers, no uploads." in note, "the privacy note says offline", note)
    check(d.js("return getComputedStyle(document.getElementById('upd')).display") == "none",
          "no update banner offline")

    left, top, width, height = geometry(wid)
    check((width, height) == (860, 720), "the window opens at 860 × 720", (width, height))
    hints = subprocess.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"], capture_output=True,
                           text=True).stdout
    # Small enough for a 1280 × 720 screen at scale 2.
    check("minimum size: 400 by 280" in hints, "the window asks for at least 400 × 280", hints)
    xdo("windowsize", wid, 300, 200)
    time.sleep(1)
    _, _, width, height = geometry(wid)
    check(width >= 400 and height >= 280, "the window cannot be made smaller than 400 × 280",
          (width, height))
    xdo("windowsize", wid, 400, 300)
    time.sleep(1)
    shot("00-smallest")
    overflow = d.js("return document.documentElement.scrollWidth - window.innerWidth")
    check(overflow <= 0, "the page reflows to the smallest window without a sideways scroll",
          overflow)
    xdo("windowsize", wid, 860, 720)
    time.sleep(1)

    # Choosing files in the real dialog.
    x, y = screen_point(d, wid, "#pick")
    click_at(x, y)
    time.sleep(0.5)
    check([r["busy"] for r in rows(d)] == [True], "a busy row while the dialog is open")
    # The pick call now waits for the person; other calls still run and answer.
    check(d.js("return window.korvello.api.check_update()") ==
          {"ok": False, "update": False, "error": "This copy of Korvello has no update server."},
          "a second call answers while the first is still running")
    outcome = d.js("return window.webkit.messageHandlers.korvello.postMessage("
                   "{op: 'no_such_operation', args: []}).then(() => 'resolved', () => 'rejected')")
    check(outcome == "rejected", "a failing call rejects its promise", outcome)
    if pick_through_dialog(picks):
        got = wait_for(lambda: (lambda rs: rs if rs and not any(r["busy"] for r in rs)
                                else None)(rows(d)), 30) or []
        time.sleep(0.5)
        shot("04-picked")
        names = [r["nm"].split(" ", 1)[-1] for r in got]
        # The dialog shows the files Korvello cleans: selecting all picks the photo alone.
        check(names == ["photo.jpg"], "the dialog's filter offers what Korvello cleans", names)
        by_name = dict(zip(names, got))
        check("photo.jpg" not in recent_files() and "picks" not in recent_files(),
              "a pick leaves no trace in the recent files", recent_files()[:300])
        photo = by_name.get("photo.jpg", {})
        check(photo.get("cls") == "row" and photo.get("buttons") == ["Show in Folder"]
              and len(photo.get("tags", [])) > 0
              and photo.get("meta") == ["Saved to picks/photo (clean).jpg"],
              "a cleaned picture shows its pills and Show in Folder", photo)
        check(os.path.isfile(os.path.join(picks, "photo (clean).jpg")),
              "the clean copy lies next to the original")
        if photo.get("buttons"):
            reveal_shows_the_copy(d, wid, os.path.join(picks, "photo (clean).jpg"))

    # A drag from another application onto the drop zone.
    dropped = os.path.join(work, "drop")
    os.makedirs(dropped)
    make_jpeg(os.path.join(dropped, "dropped.jpg"))
    with open(os.path.join(dropped, "dropped.txt"), "w") as f:
        f.write("dropped text\n")
    with open(os.path.join(dropped, MARKUP_NAME), "w") as f:
        f.write("a name with markup\n")
    # A folder of photos, one a level down, beside a copy an earlier clean made there.
    holiday = os.path.join(dropped, "Holiday")
    os.makedirs(os.path.join(holiday, "beach"))
    make_jpeg(os.path.join(holiday, "day1.jpg"))
    make_jpeg(os.path.join(holiday, "beach", "day2.jpg"))
    make_jpeg(os.path.join(holiday, "day1 (clean).jpg"))
    before = len(rows(d))
    left, top, width, height = geometry(wid)
    source = subprocess.Popen([os.path.join(HERE, "drag_source.py"), str(left + width + 40),
                               str(top + 40), os.path.join(dropped, "dropped.jpg"),
                               os.path.join(dropped, "dropped.txt"),
                               os.path.join(dropped, MARKUP_NAME), holiday],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        swid = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^drag source$"), 15)
        if check(bool(swid), "the drag source is on screen"):
            sl, st, sw, sh = geometry(swid.split()[0])
            # Anywhere on the window: the header.
            tx, ty = screen_point(d, wid, ".head h1")
            lit = []
            drag(sl + sw // 2, st + sh // 2, tx, ty, lambda: (
                lit.append(d.js("return document.getElementById('drop').classList.contains('over')")),
                shot("05-dragging")))
            check(lit == [True], "the drop zone lights up while files are over the window", lit)
            got = wait_for(lambda: (lambda rs: rs if len(rs) >= before + 5 and
                                    not any(r["busy"] for r in rs) else None)(rows(d)), 30)
            got = got or rows(d)
            time.sleep(0.5)
            shot("06-dropped")
            names = [r["nm"].split(" ", 1)[-1] for r in got[:5]]
            check(names == ["dropped.jpg", "dropped.txt", MARKUP_NAME, "day2.jpg", "day1.jpg"],
                  "a drop on the header is one batch, its rows in the order dropped, a folder's "
                  "in its own order", names)
            check(summaries(d)[:1] == ["▾⚠️ 3 cleaned · 2 failed · 1 skipped"],
                  "the batch sums itself up", summaries(d))
            check([r["meta"] for r in got[3:5]] == [["Saved to beach/day2 (clean).jpg"],
                                                    ["Saved to Holiday (clean)/day1 (clean).jpg"]]
                  and all(r["cls"] == "row" and r["tags"] for r in got[3:5]),
                  "a dropped folder's pictures are cleaned", got[3:5])
            clean_folder = os.path.join(downloads, "Holiday (clean)")
            landed = sorted(os.path.relpath(os.path.join(root, f), clean_folder)
                            for root, _, files in os.walk(clean_folder) for f in files)
            check(landed == ["beach/day2 (clean).jpg", "day1 (clean).jpg"],
                  "a dropped folder's copies land in its (clean) folder in Downloads, "
                  "in its layout, without the earlier copy", landed)
            check(sorted(os.listdir(holiday)) == ["beach", "day1 (clean).jpg", "day1.jpg"],
                  "nothing is written into the dropped folder", os.listdir(holiday))
            check(got[1]["meta"] == [unsupported()] if len(got) > 1 else False,
                  "an unsupported dropped file shows its error row")
            odd = got[2] if len(got) > 2 else {}
            check(odd.get("markup") == 0 and odd.get("meta") == [unsupported()],
                  "a name with markup and an ampersand shows as typed", odd)
            check(got[0]["nm"] == "✅ dropped.jpg", "a dropped picture is cleaned", got[:1])
            check(os.path.isfile(os.path.join(downloads, "dropped (clean).jpg")),
                  "a dropped file's clean copy lands in Downloads")
            check(not os.path.exists(os.path.join(dropped, "dropped (clean).jpg")),
                  "nothing is written beside the dropped original")
            check(d.js("return location.href") == "app://localhost/", "the page stays itself")
    finally:
        source.terminate()
        source.wait(10)

    # Only the copies this run saved are shown; any other path the page names is ignored.
    odd = os.path.join(work, "a b & (c).txt")
    open(odd, "w").close()
    answers = []
    shown = shown_in_file_manager(
        lambda: answers.append(d.js("return window.korvello.api.reveal(arguments[0])", odd)))
    check(answers == [True] and shown == [],
          "the bridge's reveal ignores a file this run did not save", (answers, shown))
    check_view_is_pinned(d)

    keyboard(d, wid)
    big_batch_counts_and_sums_up(d, wid, work)
    a_folder_handed_over_is_cleaned_like_a_dropped_one(d, work, downloads)

    d.js("localStorage.setItem('kv_skip', '1.0.2')")
    time.sleep(1.5)
    xdo("windowactivate", "--sync", wid)
    xdo("key", "--clearmodifiers", "ctrl+q")
    check(bool(wait_for(lambda: not app_windows(), 5, 0.1)), "Ctrl+Q closes the window")


def press(wid, keys):
    xdo("windowactivate", "--sync", wid)
    time.sleep(0.3)
    xdo("key", "--clearmodifiers", keys)
    time.sleep(0.7)


def keyboard(d, wid):
    """Ctrl+L clears the list, Ctrl+O opens the dialog, F1 lists the shortcuts."""
    press(wid, "ctrl+l")
    check(rows(d) == [], "Ctrl+L clears the list", len(rows(d)))
    press(wid, "ctrl+o")
    dialog = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Choose Files$"), 10)
    check(bool(dialog), "Ctrl+O opens the dialog")
    if dialog:
        shot("08-dialog-from-keyboard")
        xdo("windowactivate", "--sync", dialog.split()[0])
        xdo("key", "Escape")
        check(bool(wait_for(lambda: rows(d) == [], 10)), "a cancelled dialog leaves no row")
    press(wid, "F1")
    shortcuts = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"), 10)
    check(bool(shortcuts), "F1 shows the shortcuts window")
    if shortcuts:
        time.sleep(0.5)
        shot("09-shortcuts")
        xdo("windowactivate", "--sync", shortcuts.split()[0])
        xdo("key", "Escape")
        wait_for(lambda: not xdo("search", "--onlyvisible", "--name", "^Keyboard Shortcuts$"), 5)


def big_batch_counts_and_sums_up(d, wid, work):
    """200 photos handed over at once: the busy row counts, rows fill in order, one summary."""
    folder = os.path.join(work, "batch")
    os.makedirs(folder)
    first = os.path.join(folder, "p000.jpg")
    subprocess.run(["convert", "-size", "1600x1200", "plasma:", "-quality", "92", first],
                   check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Artist=Jane Roe", first],
                   check=True)
    files = [first]
    for i in range(1, 200):
        files.append(os.path.join(folder, f"p{i:03}.jpg"))
        shutil.copy(first, files[-1])
    press(wid, "ctrl+l")
    subprocess.run([APP, *files], timeout=60, capture_output=True)
    counted = []

    def midway():
        # The count and the rows below it, read together.
        label, shown = d.js("const b = document.querySelector('#res > .batch');"
                            "return b ? [b.querySelector('.nm').textContent,"
                            " b.querySelectorAll('.rows > .row').length] : ['', 0]")
        m = re.search(r"(\d+) of 200", label)
        if m:
            counted.append((int(m.group(1)), shown))
            return 40 <= counted[-1][0] <= 160 and abs(shown - counted[-1][0]) <= 2
        return False

    at_midway = wait_for(midway, 120, 0.1)
    if at_midway:
        shot("10-batch-midway")
    check(bool(at_midway), "a 200-photo batch counts \"n of 200\" with its n rows below",
          counted[-5:])
    done = wait_for(lambda: summaries(d), 300, 0.5)
    time.sleep(0.5)
    shot("11-batch-summary")
    check(done == ["▾✅ 200 cleaned"], "the batch sums up", done)
    names = [r["nm"].split(" ", 1)[-1] for r in rows(d)]
    check(names == [f"p{i:03}.jpg" for i in range(200)], "its rows keep the input order",
          names[:5])


def a_folder_handed_over_is_cleaned_like_a_dropped_one(d, work, downloads):
    folder = os.path.join(work, "Album")
    os.makedirs(os.path.join(folder, "empty"))
    make_jpeg(os.path.join(folder, "one.jpg"))
    subprocess.run([APP, folder, os.path.join(folder, "empty")], timeout=30, capture_output=True)
    got = wait_for(lambda: (lambda rs: rs if len(rs) >= 202 and not any(r["busy"] for r in rs)
                            else None)(rows(d)), 30) or rows(d)
    check([(r["nm"], r["meta"]) for r in got[:2]] ==
          [("✅ one.jpg", ["Saved to Album (clean)/one (clean).jpg"]),
           ("📁 empty", ["Nothing in this folder to clean."])],
          "a folder handed to korvello is cleaned into Downloads as a dropped one; an empty one "
          "gets a row", got[:2])
    check(os.path.isfile(os.path.join(downloads, "Album (clean)", "one (clean).jpg")),
          "its copy lies in its (clean) folder in Downloads")


def check_view_is_pinned(d):
    """What the page may not reach: the network, windows of its own."""
    opened = d.js("return window.open('app://localhost/') === null")
    check(opened, "the page cannot open a window of its own")
    outcome = d.js_async("""
      const done = arguments[arguments.length - 1];
      fetch('https://127.0.0.1:9/').then(() => done('fetched'), () => done('refused'));""")
    check(outcome == "refused", "the page cannot reach the network", outcome)


def shown_in_file_manager(trigger):
    """The files the desktop's file manager is asked to show while `trigger` runs."""
    log = os.path.join(os.environ["HOME"], "shown.txt")
    if os.path.exists(log):
        os.remove(log)
    manager = subprocess.Popen([os.path.join(HERE, "file_manager.py"), log])
    try:
        wait_for(lambda: os.path.exists(log), 15)
        trigger()
        shown = wait_for(lambda: os.path.exists(log) and open(log).read().split(), 10) or []
        return [urllib.parse.unquote(uri) for uri in shown]
    finally:
        manager.terminate()
        manager.wait(10)


def reveal_shows_the_copy(d, wid, copy):
    """Clicks the picture's Show in Folder; the file manager is asked to show the copy."""
    def click():
        index = d.js("return [...document.querySelectorAll('#res > .row')].findIndex("
                     "(r) => r.querySelector('.nm').textContent.includes('photo.jpg'))")
        click_at(*screen_point(d, wid, f"#res > .row:nth-child({index + 1}) .reveal"))

    shown = shown_in_file_manager(click)
    check(shown == ["file://" + copy], "Show in Folder shows the clean copy", shown)


def drag(x0, y0, x1, y1, while_over):
    xdo("mousemove", x0, y0)
    time.sleep(0.3)
    xdo("mousedown", 1)
    steps = 25
    for i in range(1, steps + 1):
        xdo("mousemove", x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps)
        time.sleep(0.04)
    time.sleep(0.8)
    while_over()
    xdo("mouseup", 1)


def restart_keeps_skipped_version():
    d = Driver()
    d.start()
    try:
        stored = d.js("return localStorage.getItem('kv_skip')")
        check(stored == "1.0.2", "kv_skip survives a restart", stored)
    finally:
        d.quit()


def settled_rows(d, count, limit=30):
    return wait_for(lambda: (lambda rs: rs if len(rs) == count and not any(r["busy"] for r in rs)
                             else None)(rows(d)), limit) or rows(d)


def second_start_adds_its_row_to_the_one_window(work):
    """korvello FILE, then korvello OTHER while it runs: both rows in one window."""
    folder = os.path.join(work, "opened")
    os.makedirs(folder)
    first, other = os.path.join(folder, "first.jpg"), os.path.join(folder, "other & more.jpg")
    make_jpeg(first)
    make_jpeg(other)
    d = Driver()
    d.start(first)
    try:
        wid = app_window()
        got = settled_rows(d, 1)
        check([(r["nm"], r["meta"]) for r in got] ==
              [("✅ first.jpg", ["Saved to opened/first (clean).jpg"])],
              "korvello FILE shows FILE's result row", got)
        began = time.monotonic()
        second = subprocess.run([APP, other], timeout=30, capture_output=True)
        check(second.returncode == 0 and not second.stdout and time.monotonic() - began < 10,
              "a second start hands its file to the running one and ends", second)
        got = settled_rows(d, 2)
        time.sleep(0.5)
        shot("07-opened-twice")
        check([r["nm"] for r in got] == ["✅ other & more.jpg", "✅ first.jpg"],
              "the second file's row joins the same window, on top", got)
        check(os.path.isfile(os.path.join(folder, "other & more (clean).jpg")),
              "the handed file's copy lies beside its original")
        check(app_windows() == [wid], "no second window appears", app_windows())
    finally:
        d.quit()


def app_windows():
    return xdo("search", "--onlyvisible", "--name", "^Korvello$").split()


def has_ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    main()
    print(f"{len(failures)} end-to-end check(s) failed" if failures
          else "all end-to-end checks passed")
    sys.exit(1 if failures else 0)
