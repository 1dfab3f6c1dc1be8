#!/usr/bin/env python3
"""Writes a flat OpenDocument text of PAGES pages: paragraphs of prose, a comment and a
tracked change every tenth page, and the given camera photos inline, one every
PAGES / len(photos) pages. LibreOffice then saves it as odt and as docx.
Usage: opendocument.py OUT.fodt PAGES [PHOTO.jpg...]"""
import base64
import sys

out, pages, photos = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
      'xmlns:xlink="http://www.w3.org/1999/xlink" '
      'xmlns:dc="http://purl.org/dc/elements/1.1/" '
      'xmlns:meta="urn:oasis:names:tc:opendocument:xmlns:meta:1.0" '
      'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" '
      'office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text"')
words = ("the quick brown fox jumps over a lazy dog while seven reporters "
         "check every source twice before the evening edition goes out").split()
every = max(1, pages // max(1, len(photos))) if photos else 0
with open(out, "w", encoding="utf-8") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<office:document %s>' % NS)
    f.write('<office:meta><meta:initial-creator>Jane Example</meta:initial-creator>'
            '<dc:creator>Jane Example</dc:creator></office:meta>')
    f.write('<office:automatic-styles><style:style style:name="PB" style:family="paragraph">'
            '<style:paragraph-properties fo:break-before="page"/></style:style>'
            '</office:automatic-styles><office:body><office:text>')
    f.write('<text:tracked-changes text:track-changes="true">')
    for p in range(0, pages, 10):
        f.write('<text:changed-region xml:id="ct%d" text:id="ct%d"><text:insertion>'
                '<office:change-info><dc:creator>Reviewer %d</dc:creator>'
                '<dc:date>2023-11-14T22:13:20</dc:date></office:change-info>'
                '</text:insertion></text:changed-region>' % (p, p, p % 3))
    f.write('</text:tracked-changes>')
    for p in range(pages):
        for line in range(14):
            n = p * 14 + line
            style = ' text:style-name="PB"' if line == 0 and p else ""
            prose = " ".join(words[(n + i) % len(words)] for i in range(40))
            f.write('<text:p%s>%d. %s' % (style, n, prose))
            if line == 3 and p % 10 == 0:
                f.write('<office:annotation><dc:creator>Jane Example</dc:creator>'
                        '<dc:date>2023-11-14T22:16:00</dc:date><text:p>Check page %d.'
                        '</text:p></office:annotation>' % p)
                f.write('<text:change-start text:change-id="ct%d"/>inserted on page %d'
                        '<text:change-end text:change-id="ct%d"/>' % (p, p, p))
            f.write('</text:p>')
        if every and p % every == 0 and p // every < len(photos):
            with open(photos[p // every], "rb") as photo:
                data = base64.b64encode(photo.read()).decode()
            f.write('<text:p><draw:frame draw:name="Photo%d" text:anchor-type="as-char" '
                    'svg:width="8cm" svg:height="6cm"><draw:image><office:binary-data>%s'
                    '</office:binary-data></draw:image></draw:frame></text:p>' % (p, data))
    f.write('</office:text></office:body></office:document>')
