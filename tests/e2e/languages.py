#!/usr/bin/python3
"""The real window in other languages, light and dark, inside session.sh: for German,
Arabic, Japanese and Hindi, the empty page and a page of results (files handed to the
application, as Open With does), then the file dialog in German with GTK's own buttons.
Screenshots go to build/e2e-shots/lang-*.png; the checks read the window's title and the
dialog's."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from e2e import APP, check, failures, make_jpeg, shot, wait_for, xdo

LANGUAGES = {"de": "de_DE.UTF-8", "ar": "ar_EG.UTF-8", "ja": "ja_JP.UTF-8", "hi": "hi_IN.UTF-8"}


def start(locale, dark, files=()):
    home = tempfile.mkdtemp()
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config",
               XDG_DATA_HOME=f"{home}/.local/share", XDG_CACHE_HOME=f"{home}/.cache",
               LANG=locale, LC_ALL="")
    env.pop("LANGUAGE", None)
    if dark:
        env["GTK_THEME"] = "Adwaita:dark"
    proc = subprocess.Popen([APP, *files], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wid = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Korvello$"), 20)
    check(bool(wid), f"the window opens under {locale}")
    return proc, home, wid.split()[0] if wid else None


def painted(wid):
    """Whether the window shows more than a blank view: its picture has many colours."""
    colours = subprocess.run(["import", "-window", wid, "-format", "%k", "info:"],
                             capture_output=True, text=True).stdout.strip()
    return colours.isdigit() and int(colours) > 200


def stop(proc, home):
    proc.terminate()
    proc.wait(10)
    shutil.rmtree(home, ignore_errors=True)


def main():
    work = tempfile.mkdtemp()
    photo = os.path.join(work, "photo.jpg")
    make_jpeg(photo)
    blank = os.path.join(work, "plain.png")
    subprocess.run(["convert", "-size", "8x8", "xc:white", "-strip", blank], check=True)
    notes = os.path.join(work, "notes.txt")
    with open(notes, "w", encoding="utf-8") as f:
        f.write("not a picture")
    for lang, locale in LANGUAGES.items():
        for dark in (False, True):
            scheme = "dark" if dark else "light"
            proc, home, wid = start(locale, dark)
            check(bool(wait_for(lambda: painted(wid), 30)), f"the page paints under {locale}")
            shot(f"lang-{lang}-{scheme}-empty")
            stop(proc, home)
            proc, home, wid = start(locale, dark, [photo, blank, notes])
            wait_for(lambda: painted(wid), 30)
            time.sleep(3)  # three files cleaned and shown
            shot(f"lang-{lang}-{scheme}-results")
            stop(proc, home)

    proc, home, wid = start(LANGUAGES["de"], False)
    wait_for(lambda: painted(wid), 30)
    # A click on the drop zone opens the dialog, as the button does.
    xdo("mousemove", "--window", wid, 430, 300)
    xdo("click", 1)
    dialog = wait_for(lambda: xdo("search", "--onlyvisible", "--name", "^Dateien auswählen$"), 15)
    check(bool(dialog), "the file dialog's title is German")
    time.sleep(1)
    shot("lang-de-dialog")
    xdo("key", "Escape")
    stop(proc, home)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
    print(f"{len(failures)} language check(s) failed" if failures
          else "all language checks passed")
    sys.exit(1 if failures else 0)
