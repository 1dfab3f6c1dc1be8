#!/usr/bin/env python3
"""pdf_bombs.py DIR: writes the PDFs bench/pdf_bombs.sh measures into DIR: filter bombs
(page content or an attachment deflated twice or three times, 64 GiB once undone), deep
object chains and trees, and an ordinary 200-page PDF holding 200 camera-like JPEGs."""
import os
import subprocess
import sys
import zlib

out = sys.argv[1]


def pdf(objects, trailer=b"/Root 1 0 R"):
    """A file of numbered objects (1 is the catalog) with a correct xref table."""
    parts, offsets, size = [b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"], [], 0
    for n, obj in enumerate(objects, 1):
        size += len(parts[-1])
        offsets.append(size)
        parts.append(b"%d 0 obj\n" % n + obj + b"\nendobj\n")
    xref = size + len(parts[-1])
    parts.append(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
    parts += [b"%010d 00000 n \n" % o for o in offsets]
    return b"".join(parts) + b"trailer\n<< /Size %d %s >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, trailer, xref)


def stream(data, extra=b""):
    return b"<< /Length %d %s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


def zeros_deflated(times):
    """64 GiB of zeros deflated `times` times: the first pass is one fully flushed piece of
    1 MiB repeated, so nothing of the 64 GiB is ever compressed here."""
    piece = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = piece.compress(bytes(1 << 20)) + piece.flush(zlib.Z_FULL_FLUSH)
    n = 65536 << 20
    adler = (n % 65521) << 16 | 1  # of n zeros
    outer = zlib.compressobj(9)
    parts = [outer.compress(b"\x78\xda")]
    parts += [outer.compress(piece) for _ in range(65536)]
    parts += [outer.compress(b"\x03\x00" + adler.to_bytes(4, "big")), outer.flush()]
    data = b"".join(parts)
    for _ in range(times - 2):
        data = zlib.compress(data, 9)
    return data


def filter_bomb(times, attached):
    data = zeros_deflated(times)
    s = stream(data, b"/Filter [" + b"/FlateDecode " * times + b"]" +
               (b" /Type /EmbeddedFile" if attached else b""))
    if attached:
        return pdf([b"<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names "
                    b"[(photo.jpg) 4 0 R] >> >> >>",
                    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                    b"<< /Type /Filespec /F (photo.jpg) /EF << /F 5 0 R >> >>", s])
    return pdf([b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>", s])


def chain(length):
    objs = [b"<< /Type /Catalog /Pages 2 0 R /Next 3 0 R >>", b"<< /Type /Pages /Kids [] /Count 0 >>"]
    objs += [b"<< /Next %d 0 R >>" % (i + 1) for i in range(3, length + 3)]
    objs.append(b"null")
    return pdf(objs)


def page_tree(depth):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>"]
    objs += [b"<< /Type /Pages /Kids [%d 0 R] /Count 1 /Parent %d 0 R >>" % (i + 1, max(i - 1, 2))
             for i in range(2, depth + 2)]
    objs.append(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] >>" % (depth + 1))
    return pdf(objs)


def nested_arrays(depth):
    return pdf([b"<< /Type /Catalog /Pages 2 0 R /Deep " + b"[" * depth + b"]" * depth + b" >>",
                b"<< /Type /Pages /Kids [] /Count 0 >>"])


def photos(count, width=1600, height=1200):
    """`count` JPEGs of a noisy gradient, each with EXIF (a GPS-like text) and a comment, as
    phones and scanner apps put them into PDFs."""
    rows = bytearray()
    for y in range(height):
        rows += bytes(((x * 7 + y * 3) ^ (x * y >> 5)) & 0xFF for x in range(width * 3))
    ppm = b"P6\n%d %d\n255\n" % (width, height) + bytes(rows)
    base = subprocess.run(["cjpeg", "-quality", "85"], input=ppm, capture_output=True,
                          check=True).stdout
    for i in range(count):
        exif = b"Exif\0\0MM GPS 52.37%03d N 4.89 E camera serial %d" % (i, i)
        com = b"photo %d" % i
        yield (base[:2] + b"\xff\xe1" + (len(exif) + 2).to_bytes(2, "big") + exif +
               b"\xff\xfe" + (len(com) + 2).to_bytes(2, "big") + com + base[2:])


def photo_book(pages):
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for jpeg in photos(pages):
        n = len(objs) + 1
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                    b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (n + 1, n + 2))
        objs.append(stream(b"q 576 0 0 432 18 180 cm /Im0 Do Q"))
        objs.append(stream(jpeg, b"/Type /XObject /Subtype /Image /Width 1600 /Height 1200 "
                                 b"/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode"))
        kids.append(b"%d 0 R" % n)
    objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count %d >>" % pages
    return pdf(objs)


files = {
    "ordinary.pdf": lambda: photo_book(1),
    "deflated_twice.pdf": lambda: filter_bomb(2, False),
    "deflated_thrice.pdf": lambda: filter_bomb(3, False),
    "attachment_deflated_twice.pdf": lambda: filter_bomb(2, True),
    "chain_100k.pdf": lambda: chain(100_000),
    "page_tree_100k_deep.pdf": lambda: page_tree(100_000),
    "arrays_100k_deep.pdf": lambda: nested_arrays(100_000),
    "photos_200.pdf": lambda: photo_book(200),
}
for name, build in files.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(build())
