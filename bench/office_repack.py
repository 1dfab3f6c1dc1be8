# The same job in Python, for comparison: each file read whole, its docProps/ parts
# dropped, the two package parts edited, every other part re-packed with its header
# fields at deflate level 6, the copy written beside the file.
import io, os, re, shutil, sys, time, zipfile

PATTERN = re.compile(rb'<[^>]*docProps/[^>]*>')

start, start_cpu = time.perf_counter(), time.process_time()
for path in sys.argv[1:]:
    with open(path, 'rb') as f:
        src = zipfile.ZipFile(io.BytesIO(f.read()))
    stem, ext = os.path.splitext(path)
    with zipfile.ZipFile(stem + ' (py)' + ext, 'w') as dst:
        for info in src.infolist():
            if info.filename.startswith(('docProps/', 'docProps\\')):
                continue
            out = zipfile.ZipInfo(info.filename, info.date_time)
            out.compress_type = info.compress_type
            out.external_attr, out.create_system = info.external_attr, info.create_system
            out.extra, out.comment = info.extra, info.comment
            if info.filename in ('[Content_Types].xml', '_rels/.rels'):
                dst.writestr(out, PATTERN.sub(b'', src.read(info)), compresslevel=6)
                continue
            out.file_size = info.file_size
            out._compresslevel = 6
            with src.open(info) as r, dst.open(out, 'w') as w:
                shutil.copyfileobj(r, w, 1 << 20)

# The interpreter's start-up is left out: only the work itself is timed.
if os.environ.get('REPACK_TIME'):
    with open(os.environ['REPACK_TIME'], 'w') as f:
        f.write('%.3f %.3f\n' % (time.perf_counter() - start, time.process_time() - start_cpu))
