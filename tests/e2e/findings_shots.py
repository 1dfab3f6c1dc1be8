#!/usr/bin/env python3
"""Screenshots of rows with their findings open: a phone photo, a Word document with
comments and a phone video, handed to the real window as Open With does, each row's "What
was in it" opened from the keyboard. Run inside tests/e2e/session.sh (Xvfb, a window
manager, a session bus): tests/e2e/session.sh tests/e2e/findings_shots.py BUILD_DIR."""
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHOTS = os.path.join(ROOT, "build", "e2e-shots")


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def make_files(work):
    photo = os.path.join(work, "IMG_4821.jpg")
    run("convert", "-size", "800x600", "plasma:fractal", photo)
    run("exiftool", "-q", "-overwrite_original", "-Make=Apple", "-Model=iPhone 14 Pro",
        "-Software=17.1", "-LensModel=iPhone 14 Pro back triple camera 6.86mm f/1.78",
        "-GPSLatitude=51.50135", "-GPSLatitudeRef=N", "-GPSLongitude=0.14189",
        "-GPSLongitudeRef=W", "-GPSAltitude=35", "-DateTimeOriginal=2024:05:11 14:32:10",
        "-OffsetTimeOriginal=+01:00", "-SerialNumber=C39XK2L7Q1", photo)
    doc = os.path.join(work, "Board minutes.docx")
    script = r'''
import sys, docx, datetime
from docx.oxml.ns import qn
from docx.oxml import OxmlElement
d = docx.Document()
p = d.add_paragraph("The board met on Tuesday.")
d.core_properties.author = "Jane Doe"
d.core_properties.last_modified_by = "John Roe"
d.core_properties.created = datetime.datetime(2024, 5, 2, 9, 15)
d.core_properties.modified = datetime.datetime(2024, 5, 3, 17, 40)
d.core_properties.last_printed = datetime.datetime(2024, 5, 3, 18, 2)
d.core_properties.revision = 12
if hasattr(p, "add_comment") or hasattr(d, "add_comment"):
    d.add_comment(p.runs, text="Check the figures", author="Jane Doe", initials="JD")
    d.add_comment(p.runs, text="Done", author="Amir Khan", initials="AK")
d.save(sys.argv[1])
'''
    run(sys.executable, "-c", script, doc)
    if b"comments.xml" not in open(doc, "rb").read():
        add_comments(doc)
    video = os.path.join(work, "IMG_4822.MOV")
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
        "testsrc2=size=640x360:rate=30:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
        "-movflags", "use_metadata_tags",
        "-metadata", "com.apple.quicktime.location.ISO6709=+51.5013-000.1419+035.000/",
        "-metadata", "com.apple.quicktime.make=Apple",
        "-metadata", "com.apple.quicktime.model=iPhone 14 Pro",
        "-metadata", "com.apple.quicktime.software=17.1",
        "-metadata", "creation_time=2024-05-11T14:32:10Z", video)
    return [video, doc, photo]


def add_comments(path):
    """python-docx before 1.2 writes no comments: add a comments part by hand."""
    import zipfile
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    comments = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        f'<w:comments xmlns:w="{w}">'
        '<w:comment w:id="0" w:author="Jane Doe" w:date="2024-05-02T10:01:00Z" w:initials="JD">'
        '<w:p><w:r><w:t>Check the figures</w:t></w:r></w:p></w:comment>'
        '<w:comment w:id="1" w:author="Amir Khan" w:date="2024-05-03T08:45:00Z" w:initials="AK">'
        '<w:p><w:r><w:t>Done</w:t></w:r></w:p></w:comment></w:comments>').encode()
    parts["word/comments.xml"] = comments
    ct = parts["[Content_Types].xml"].decode()
    ct = ct.replace("</Types>", '<Override PartName="/word/comments.xml" ContentType="application/'
                    'vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/></Types>')
    parts["[Content_Types].xml"] = ct.encode()
    rels = parts["word/_rels/document.xml.rels"].decode()
    rels = rels.replace("</Relationships>", '<Relationship Id="rIdC1" Type="http://schemas.'
                        'openxmlformats.org/officeDocument/2006/relationships/comments" '
                        'Target="comments.xml"/></Relationships>')
    parts["word/_rels/document.xml.rels"] = rels.encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in parts.items():
            z.writestr(name, data)


def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "120", *keys], check=False)


def shot(name):
    os.makedirs(SHOTS, exist_ok=True)
    subprocess.run(["import", "-window", "root", os.path.join(SHOTS, name + ".png")], check=False)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    work = tempfile.mkdtemp()
    files = make_files(work)
    app = subprocess.Popen([os.path.join(build, "korvello"), *files])
    try:
        deadline = time.time() + 60
        while time.time() < deadline:
            names = sorted(os.listdir(work))
            if sum("(clean)" in n for n in names) >= 3:
                break
            time.sleep(0.5)
        time.sleep(2)
        subprocess.run(["xdotool", "search", "--sync", "--name", "Korvello", "windowactivate"],
                       check=False, timeout=20)
        time.sleep(1)
        # Newest on top: the photo, the document, the video. Tab order: the two buttons,
        # then each row's disclosure and its Show in Folder button.
        key("Tab", "Tab", "Tab", "space")
        time.sleep(1)
        shot("findings-photo")
        key("space", "Tab", "Tab", "space")
        time.sleep(1)
        shot("findings-document")
        key("space", "Tab", "Tab", "space")
        time.sleep(1)
        shot("findings-video")
    finally:
        app.terminate()
        app.wait(timeout=10)


if __name__ == "__main__":
    main()
