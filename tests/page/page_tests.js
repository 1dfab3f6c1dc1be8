// Behaviour tests of the page, run by run.py with a stand-in bridge (window.__bridge).
window.__tests = (() => {
  const bridge = window.__bridge;
  const $ = (id) => document.getElementById(id);
  const settle = async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); };
  const rows = () => [...$('res').children];
  // Every result row, batch by batch, newest batch first and each batch in its input order.
  const listed = () => [...$('res').querySelectorAll(':scope > .row, :scope > .batch > .rows > .row')];
  const summaryOf = (batch) => batch.querySelector(':scope > .row.sum .nm').textContent;
  const texts = (root, sel) => [...root.querySelectorAll(sel)].map((e) => e.textContent);
  const eq = (got, want, what) => {
    if (JSON.stringify(got) !== JSON.stringify(want)) {
      throw new Error(`${what}: wanted ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    }
  };
  const shown = (e) => e.offsetHeight > 0;

  // The bridge becomes ready and the automatic check finds nothing.
  const start = async (check = { ok: false, update: false }) => {
    bridge.ready();
    (await bridge.next('check_update')).resolve(check);
    await settle();
  };
  const dropFiles = (files) => {
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(f);
    $('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  };
  // Drops stand-ins the page cannot tell from the host's hand-over, including unreadable ones.
  const dropItems = (files) => {
    const ev = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'dataTransfer', { value: { files, types: ['Files'] } });
    $('drop').dispatchEvent(ev);
  };
  // What a line shows, without the words that only screen readers hear.
  const seen = (e) => {
    const copy = e.cloneNode(true);
    for (const sr of copy.querySelectorAll('.sr')) sr.remove();
    return copy.textContent;
  };
  const busyLabel = (row) => seen(row.querySelector('.nm'));
  const shape = (row) => ({
    cls: row.className,
    nm: seen(row.querySelector('.nm')),
    meta: texts(row, '.meta'),
    tags: texts(row, '.tag'),
    buttons: texts(row, 'button'),
  });
  const offer = { ok: true, update: true, version: '1.0.2', notes: 'Faster PDFs.', url: 'https://u.example/K.deb' };
  // A batch with every kind of row: cleaned, already clean, failed.
  const mixed = { results: [
    { name: 'photo.jpg', out: '/home/u/Pictures/photo (clean).jpg', removed: ['EXIF (12 tags)', 'GPS location', 'word/media/a.png: GPS location'] },
    { name: 'notes.pdf', out: '/home/u/Docs/notes (clean).pdf', removed: ['(no document metadata found)'] },
    { name: 'report.docx', error: 'Could not clean word/media/b.png inside this file: Could not read this image file.' },
  ] };
  const pickBatch = async (reply) => {
    $('pick').click();
    (await bridge.next('pick_clean')).resolve(reply);
    await settle();
  };

  // Every axe rule, every impact: the names of the rules that fail, with where.
  const axeViolations = async (what) => {
    if (typeof axe === 'undefined') throw new Error('axe-core is not installed (scripts/install-deps.sh)');
    const found = await axe.run(document, { resultTypes: ['violations'] });
    return found.violations.map((v) => `${what}: ${v.id} (${v.impact}) at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  };
  // The empty page, a page of rows, the update banner (and its failure line): axe on each.
  const axeOnEveryState = async () => {
    const all = [];
    bridge.ready();
    all.push(...await axeViolations('empty page'));
    (await bridge.next('check_update')).resolve(offer);
    await settle();
    all.push(...await axeViolations('update banner'));
    await pickBatch(mixed);
    all.push(...await axeViolations('result rows'));
    $('upd').querySelector('button').click();
    (await bridge.next('install_update')).resolve({ ok: false });
    await settle();
    all.push(...await axeViolations('failed download'));
    if (all.length) throw new Error(all.join('; '));
  };
  // Text that no catalogue could reach: names (of files, of formats in the hint), numbers,
  // emoji, the product's name, the update's own notes.
  const untranslatable = (node) => {
    const t = node.textContent.trim();
    return !t || /^[\p{Extended_Pictographic}\p{P}\p{S}\d\s%\u200d\ufe0f]*$/u.test(t) ||
      node.parentElement.matches('.hint') || node.parentElement.closest('bdi, h1, .ver, .updn:not(.fail):not(:last-child)');
  };
  // Everything a person sees, and what a screen reader hears, that is not in ⟦…⟧.
  const untranslated = () => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      if (n.parentElement.closest('script') || untranslatable(n)) continue;
      if (!/[⟦⟧]/.test(n.textContent)) out.push(n.textContent.trim());
    }
    for (const e of document.querySelectorAll('[aria-label]')) {
      if (!e.getAttribute('aria-label').startsWith('⟦')) out.push('aria-label ' + e.getAttribute('aria-label'));
    }
    return out;
  };
  // A box whose text does not fit it, or a box that leaves the page's width.
  const cutOrOverflowing = () => {
    const bad = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width + 1) bad.push('the page scrolls sideways');
    for (const e of document.querySelectorAll('.wrap *')) {
      if (!e.offsetParent || getComputedStyle(e).position === 'absolute') continue;
      const r = e.getBoundingClientRect();
      if (r.left < -1 || r.right > width + 1) bad.push(`${e.className || e.tagName} leaves the page`);
      if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible') bad.push(`${e.className || e.tagName} cuts its text`);
    }
    return bad;
  };

  return {
    async controlsDoNothingBeforeTheBridgeIsReady() {
      $('pick').click();
      $('drop').click();
      dropFiles([new File(['x'], 'a.png')]);
      $('ucheck').click();
      window.dispatchEvent(new Event('korvelloopen'));
      await settle();
      eq(rows().length, 0, 'rows');
      eq(bridge.pending.map((c) => c.op), [], 'calls');
      eq($('ustatus').textContent, '', 'status');
    },

    async pickShowsABusyRowThenItsRowsInOrderUnderASummary() {
      await start();
      $('pick').click();
      await settle();
      eq(rows().length, 1, 'busy rows');
      eq(rows()[0].querySelectorAll('.nm > .spin').length, 1, 'spinner');
      eq(busyLabel(rows()[0]).trim(), 'Cleaning…', 'busy label');
      const call = await bridge.next('pick_clean');
      eq(call.args, [], 'pick arguments');
      call.resolve({ results: [
        { name: 'a.jpg', out: '/home/u/Pictures/a (clean).jpg', removed: ['EXIF (12 tags)', 'GPS location'] },
        { name: 'b.pdf', out: '/home/u/Docs/b (clean).pdf', removed: ['(no document metadata found)'] },
        { name: 'c.docx', error: 'Could not read this Office document.' },
        { name: 'd.png', out: '/d (clean).png', removed: [] },
        { name: 'e.gif', out: '/p/e (clean).gif', removed: ['(animated → flattened to first frame)'] },
      ] });
      await settle();
      eq(rows().length, 1, 'one batch');
      eq(summaryOf(rows()[0]).replace(/\s+/g, ' ').trim(), '▾⚠️ 4 cleaned · 1 failed', 'summary');
      eq(listed().map(shape), [
        { cls: 'row', nm: '✅ a.jpg', meta: ['Saved to Pictures/a (clean).jpg'], tags: ['EXIF (12 tags)', 'GPS location'], buttons: ['Show in Folder'] },
        { cls: 'row', nm: '✅ b.pdf', meta: ['Already clean — a fresh copy was saved to Docs/b (clean).pdf'], tags: [], buttons: ['Show in Folder'] },
        { cls: 'row err', nm: '⚠️ c.docx', meta: ['Could not read this Office document.'], tags: [], buttons: [] },
        { cls: 'row', nm: '✅ d.png', meta: ['Already clean — a fresh copy was saved to /d (clean).png'], tags: [], buttons: ['Show in Folder'] },
        { cls: 'row', nm: '✅ e.gif', meta: ['Saved to p/e (clean).gif'], tags: ['(animated → flattened to first frame)'], buttons: ['Show in Folder'] },
      ], 'rows');
      eq(listed()[0].querySelectorAll('.tags').length, 1, 'one tags line');
      eq(listed()[1].querySelectorAll('.tags').length, 0, 'no tags line when already clean');

      listed()[0].querySelector('.reveal').click();
      eq((await bridge.next('reveal')).args, ['/home/u/Pictures/a (clean).jpg'], 'reveal argument');
    },

    async findingsOpenGroupedWithTheirValuesAndTheCheck() {
      await start();
      $('pick').click();
      const found = [
        { label: 'EXIF (9 tags)', group: 'device', name: 'Model', value: 'iPhone 14 Pro' },
        { label: 'GPS location', group: 'location', name: 'Latitude, longitude', value: '51.50135, -0.14189' },
        { label: 'XMP metadata', group: 'people', name: 'Creator', value: '<b>Jane</b>' },
        { label: 'EXIF (9 tags)', group: 'other', name: '', value: 'and 6 other tags' },
        { label: 'EXIF (9 tags)', group: 'times', name: 'Taken', value: '2024-05-11 14:32:10' },
      ];
      (await bridge.next('pick_clean')).resolve({ results: [
        { name: 'a.jpg', out: '/P/a (clean).jpg', removed: ['EXIF (9 tags)', 'GPS location'], found },
      ] });
      await settle();
      const box = rows()[0].querySelector('details.found');
      eq(texts(box, 'summary'), ['What was in it'], 'summary');
      eq(box.open, false, 'closed at first');
      eq(texts(box, 'h4'), ['Location', 'People', 'Device', 'Times', 'Other'], 'groups in order');
      eq(texts(box, 'li'), [
        'Latitude, longitude: 51.50135, -0.14189 (GPS location)',
        'Creator: <b>Jane</b> (XMP metadata)',
        'Model: iPhone 14 Pro (EXIF (9 tags))',
        'Taken: 2024-05-11 14:32:10 (EXIF (9 tags))',
        'and 6 other tags (EXIF (9 tags))',
      ], 'findings');
      eq(texts(box, '.checked'), ['Checked: none of this is in the copy'], 'checked');
      eq(box.querySelectorAll('b, a, img, iframe').length, 0, 'no markup, no map');
      eq(texts(rows()[0], '.tag'), ['EXIF (9 tags)', 'GPS location'], 'the pills stay');
      // The keyboard opens it.
      box.querySelector('summary').focus();
      eq(document.activeElement.tagName, 'SUMMARY', 'summary takes the focus');
      box.querySelector('summary').click();
      eq(box.open, true, 'opened');

      $('inspect').click();
      await settle();
      eq(busyLabel(rows()[0]).trim(), 'Looking inside…', 'busy label');
      (await bridge.next('pick_inspect')).resolve({ results: [
        { name: 'b.docx', removed: ['core.xml'], found: [{ label: 'core.xml', group: 'people', name: 'Author', value: 'Jane' }] },
      ] });
      await settle();
      eq(shape(rows()[0]), { cls: 'row', nm: '🔎 b.docx', meta: ['Looked inside — nothing was written'], tags: ['core.xml'], buttons: [] }, 'inspected row');
      eq(texts(rows()[0], 'summary'), ['What is in it'], 'inspected summary');
      eq(texts(rows()[0], '.checked'), [], 'nothing to check');
    },

    async aBatchCountsFillsInOrderAndSumsUp() {
      await start();
      $('pick').click();
      const call = await bridge.next('pick_clean');
      const tell = (detail) => window.dispatchEvent(new CustomEvent('korvellorow', { detail: { row: 'pick_clean', ...detail } }));
      const batch = rows()[0];
      tell({ done: 1, total: 4, result: { name: 'a.jpg', out: '/P/a (clean).jpg', removed: ['GPS location'] } });
      tell({ done: 2, total: 4, result: { name: 'b.txt', error: 'Unsupported.' } });
      tell({ done: 3, total: 4 });  // a file a folder skipped
      tell({ row: 'other', done: 4, total: 4, result: { name: 'x.jpg', error: 'Not ours.' } });
      tell({ done: 'many', total: 4 });
      eq(busyLabel(batch).trim(), 'Cleaning…3 of 4', 'the count');
      eq(listed().map((r) => seen(r.querySelector('.nm'))), ['✅ a.jpg', '⚠️ b.txt'], 'rows so far, in order');
      call.resolve({ results: [
        { name: 'a.jpg', out: '/P/a (clean).jpg', removed: ['GPS location'] },
        { name: 'b.txt', error: 'Unsupported.' },
        { name: 'c.jpg', error: 'Could not read this image.' },
        { name: 'Empty', note: 'Nothing in this folder to clean.' },
      ], skipped: { copies: 2, unsupported: 1, links: 0 } });
      await settle();
      eq(summaryOf(rows()[0]).replace(/\s+/g, ' ').trim(), '▾⚠️ 1 cleaned · 2 failed · 3 skipped', 'summary');
      eq(listed().map(shape).map((r) => [r.cls, r.nm, r.meta]), [
        ['row', '✅ a.jpg', ['Saved to P/a (clean).jpg']],
        ['row err', '⚠️ b.txt', ['Unsupported.']],
        ['row err', '⚠️ c.jpg', ['Could not read this image.']],
        ['row note', '📁 Empty', ['Nothing in this folder to clean.']],
      ], 'every row once, in order');
      tell({ done: 4, total: 4, result: { name: 'late.jpg', error: 'Late.' } });
      eq(listed().length, 4, 'a late row adds nothing');

      const visible = () => listed().filter(shown).map((r) => seen(r.querySelector('.nm')));
      const failures = rows()[0].querySelector('.failures');
      failures.click();
      eq(visible(), ['⚠️ b.txt', '⚠️ c.jpg'], 'the failures alone');
      eq(failures.getAttribute('aria-pressed'), 'true', 'pressed');
      failures.click();
      eq(visible().length, 4, 'every row again');
      const fold = rows()[0].querySelector('.fold');
      fold.click();
      eq([visible().length, fold.getAttribute('aria-expanded')], [0, 'false'], 'folded');
      fold.click();
      eq(visible().length, 4, 'unfolded');
    },

    async clearingTheListKeepsWhatStillRuns() {
      await start();
      window.dispatchEvent(new Event('korvelloopen'));
      (await bridge.next('clean_opened')).resolve({ results: [{ name: 'a.jpg', error: 'Nope.' }] });
      await settle();
      $('pick').click();
      await bridge.next('pick_clean');
      eq(rows().length, 2, 'a row and a running batch');
      window.dispatchEvent(new Event('korvelloclear'));
      eq(rows().map(busyLabel).map((t) => t.trim()), ['Cleaning…'], 'only the running batch');
    },

    async shortcutEventsFromTheHostPickFiles() {
      await start();
      window.dispatchEvent(new Event('korvellopick'));
      (await bridge.next('pick_clean')).resolve({ cancelled: true });
      await settle();
      eq(rows().length, 0, 'rows after cancel');
    },

    async clickingTheDropZonePicksToo() {
      await start();
      $('drop').click();
      (await bridge.next('pick_clean')).resolve({ cancelled: true });
      await settle();
      eq(rows().length, 0, 'rows after cancel');
    },

    async rejectedPickLeavesNoTrace() {
      await start();
      $('pick').click();
      (await bridge.next('pick_clean')).reject(new Error('bridge gone'));
      await settle();
      eq(rows().length, 0, 'rows');
    },

    async droppedFilesAreCleanedOneAfterAnother() {
      await start();
      dropFiles([new File(['hi'], 'a&b.png', { type: 'image/png' }), new File([new Uint8Array([255, 216, 255])], 'c.jpg', { type: 'image/jpeg' })]);
      await settle();
      eq(rows().map(busyLabel).map((t) => t.trim()), ['Cleaning…'], 'one busy row for the drop');
      const first = await bridge.next('clean_dropped');
      eq(first.args, ['a&b.png', 'data:image/png;base64,aGk='], 'first call');
      eq(bridge.pending.filter((c) => c.op === 'clean_dropped').length, 0, 'second waits for the first');
      first.resolve({ results: [{ name: 'a&b.png', out: '/h/Downloads/a&b (clean).png', removed: ['text:Software'] }] });
      const second = await bridge.next('clean_dropped');
      eq(second.args, ['c.jpg', 'data:image/jpeg;base64,/9j/'], 'second call');
      await settle();
      eq(listed().map(shape).map((r) => r.nm.trim()), ['✅ a&b.png'], 'rows while the second runs');
      second.resolve({ results: [{ name: 'c.jpg', error: 'Could not read this image.' }] });
      await settle();
      eq(listed().map((r) => r.className), ['row', 'row err'], 'final rows, in the order dropped');
      eq(texts(listed()[0], '.meta'), ['Saved to Downloads/a&b (clean).png'], 'saved line');
    },

    async filesTheHostReceivedAreCleanedByTokenWithoutReadingThem() {
      await start();
      dropItems([{ name: 'big.mov', token: 't1' }, { name: 'gone.jpg', token: 't2' }]);
      const call = await bridge.next('clean_drop');
      eq(call.args, ['t1,t2'], 'the tokens alone, in one call');
      eq(busyLabel(rows()[0]).trim(), 'Cleaning…', 'busy row');
      call.resolve({ results: [
        { name: 'big.mov', out: '/D/big (clean).mov', removed: ['GPS location'] },
        { name: 'gone.jpg', error: 'No such file or directory' },
      ] });
      await settle();
      eq(listed().map(shape), [
        { cls: 'row', nm: '✅ big.mov', meta: ['Saved to D/big (clean).mov'], tags: ['GPS location'], buttons: ['Show in Folder'] },
        { cls: 'row err', nm: '⚠️ gone.jpg', meta: ['No such file or directory'], tags: [], buttons: [] },
      ], 'rows');
      dropItems([{ name: 'x.jpg', token: 't3' }]);
      (await bridge.next('clean_drop')).reject(new Error('gone'));
      await settle();
      eq(shape(rows()[0]), { cls: 'row err', nm: '⚠️ x.jpg', meta: ['Could not read this file.'], tags: [], buttons: [] }, 'a rejected drop');
      eq(bridge.pending.filter((c) => c.op === 'clean_dropped').length, 0, 'no data URL');
    },

    async aBusyRowShowsThePercentageTheHostReportsForIt() {
      await start();
      const report = (row, percent) => window.dispatchEvent(
        new CustomEvent('korvelloprogress', { detail: { row, percent } }));
      dropItems([{ name: 'long.mp4', token: 't1' }]);
      const drop = await bridge.next('clean_drop');
      $('pick').click();
      const pick = await bridge.next('pick_clean');
      const [pickRow, dropRow] = rows();
      const label = (row) => busyLabel(row).trim();
      eq([label(pickRow), label(dropRow)], ['Cleaning…', 'Cleaning long.mp4…'], 'before any report');
      for (const [row, percent, drop, picked] of [
        ['t1', 42, 'Cleaning long.mp4…42%', 'Cleaning…'],
        ['t1', 57.9, 'Cleaning long.mp4…57%', 'Cleaning…'],
        ['pick_clean', 3, 'Cleaning long.mp4…57%', 'Cleaning…3%'],
        ['t2', 80, 'Cleaning long.mp4…57%', 'Cleaning…3%'],        // no such row
        ['t1', 'lots', 'Cleaning long.mp4…57%', 'Cleaning…3%'],    // not a number
        ['t1', 101, 'Cleaning long.mp4…57%', 'Cleaning…3%'],
        ['t1', -1, 'Cleaning long.mp4…57%', 'Cleaning…3%'],
        ['<b>t1</b>', 99, 'Cleaning long.mp4…57%', 'Cleaning…3%'],
        ['t1', 100, 'Cleaning long.mp4…100%', 'Cleaning…3%'],
      ]) {
        report(row, percent);
        eq([label(dropRow), label(pickRow)], [drop, picked], `after ${row} ${percent}`);
      }
      eq(dropRow.querySelectorAll('.pct').length, 1, 'one percentage');
      drop.resolve({ results: [{ name: 'long.mp4', out: '/D/long (clean).mp4', removed: ['GPS location'] }] });
      pick.resolve({ cancelled: true });
      await settle();
      eq(rows().map(shape), [
        { cls: 'row', nm: '✅ long.mp4', meta: ['Saved to D/long (clean).mp4'], tags: ['GPS location'], buttons: ['Show in Folder'] },
      ], 'the result row alone, as always');
      report('t1', 50);
      eq(rows().length, 1, 'a late report adds nothing');
      eq(document.querySelectorAll('.pct').length, 0, 'no percentage left');
    },

    async unreadableOrRejectedDropsBecomeTheirOwnErrorRow() {
      await start();
      dropItems([{ name: 'gone.jpg' }, new File(['x'], 'b.pdf'), new File(['y'], 'c.pdf')]);
      const b = await bridge.next('clean_dropped');
      eq(b.args[0], 'b.pdf', 'the next file is still handled');
      b.reject(new Error('call failed'));
      (await bridge.next('clean_dropped')).resolve({ results: [{ name: 'c.pdf', out: '/D/c (clean).pdf', removed: [] }] });
      await settle();
      eq(listed().map(shape), [
        { cls: 'row err', nm: '⚠️ gone.jpg', meta: ['Could not read this file.'], tags: [], buttons: [] },
        { cls: 'row err', nm: '⚠️ b.pdf', meta: ['Could not read this file.'], tags: [], buttons: [] },
        { cls: 'row', nm: '✅ c.pdf', meta: ['Already clean — a fresh copy was saved to D/c (clean).pdf'], tags: [], buttons: ['Show in Folder'] },
      ], 'rows');
    },

    async namesLabelsAndErrorsAreShownAsTyped() {
      await start();
      const name = '<img src=x onerror="window.owned=1">&amp; <b>x</b>.png';
      dropFiles([new File(['hi'], name)]);
      await settle();
      eq(busyLabel(rows()[0]).trim(), 'Cleaning ' + name + '…', 'busy label');
      (await bridge.next('clean_dropped')).resolve({ results: [
        { name, out: '/D/x/<i>o.png', removed: ['<script>window.owned=2</script>', '&lt;'] },
        { name: '<u>e</u>', error: '<b>bad</b> & worse' },
      ] });
      await settle();
      eq(listed().map(shape), [
        { cls: 'row', nm: '✅ ' + name, meta: ['Saved to x/<i>o.png'], tags: ['<script>window.owned=2</script>', '&lt;'], buttons: ['Show in Folder'] },
        { cls: 'row err', nm: '⚠️ <u>e</u>', meta: ['<b>bad</b> & worse'], tags: [], buttons: [] },
      ], 'rows');
      eq(document.querySelectorAll('#res img, #res b, #res u, #res i, #res script').length, 0, 'markup elements');
      eq(window.owned, undefined, 'script ran');
      eq(esc('<a & "b">'), '&lt;a &amp; "b"&gt;', 'esc');
      eq(esc(undefined), '', 'esc of nothing');
    },

    async bidiControlsInANameCannotDisguiseItsExtension() {
      await start();
      // Shown raw, "photo\u202Egpj.exe" would read "photoexe.jpg".
      const name = 'photo\u202Egpj.exe';
      dropFiles([new File(['hi'], name)]);
      await settle();
      const busyName = rows()[0].querySelector('.nm bdi');
      eq(busyName && busyName.textContent, 'photo\ufffdgpj.exe', 'busy row name');
      (await bridge.next('clean_dropped')).resolve({ results: [
        { name, out: '/D/\u2067x\u2069/photo\u202Egpj (clean).exe', removed: ['EXIF (1 tag)'] },
        { name: 'b\u200f\u061c.pdf', error: 'Could not read this PDF.' },
      ] });
      await settle();
      const isolated = (row) => [...row.querySelectorAll('bdi')].map((e) => e.textContent);
      eq(isolated(listed()[0]), ['photo\ufffdgpj.exe', '\ufffdx\ufffd/photo\ufffdgpj (clean).exe'], 'result row');
      eq(isolated(listed()[1]), ['b\ufffd\ufffd.pdf'], 'error row');
      eq(/[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/.test($('res').textContent), false, 'no bidi control left');
      eq(getComputedStyle(listed()[0].querySelector('bdi')).unicodeBidi, 'isolate', 'isolated');
    },

    async inlineScriptWithoutThePagesHashIsBlocked() {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const injected = document.createElement('script');
      injected.textContent = 'window.injected = true;';
      document.body.append(injected);
      const handler = document.createElement('div');
      handler.setAttribute('onclick', 'window.injected = true;');
      document.body.append(handler);
      handler.click();
      let fetched = 'no';
      await fetch('https://127.0.0.1:9/x').then(() => { fetched = 'yes'; }, () => {});
      await settle();
      eq(window.injected, undefined, 'the injected script ran');
      eq(fetched, 'no', 'the page reached the network');
      eq(violations.filter((d) => d.startsWith('script-src')).length >= 2, true, 'script violations ' + violations);
      eq(violations.includes('connect-src'), true, 'connect violation ' + violations);
      // The page's own script, allowed by its hash, did run.
      eq(typeof renderResult, 'function', 'page script');
    },

    async overlappingRequestsEachRemoveOnlyTheirOwnBusyRow() {
      await start();
      $('pick').click();
      dropFiles([new File(['1'], 'one.png')]);
      await settle();
      eq(rows().map(busyLabel).map((t) => t.trim()), ['Cleaning one.png…', 'Cleaning…'], 'two busy rows');
      const pick = await bridge.next('pick_clean');
      (await bridge.next('clean_dropped')).resolve({ results: [{ name: 'one.png', error: 'Unsupported.' }] });
      await settle();
      eq(rows().map(busyLabel).map((t) => t.trim()), ['⚠️ one.png', 'Cleaning…'], 'pick still busy');
      pick.resolve({ results: [{ name: 'p.jpg', error: 'Nope.' }] });
      await settle();
      // Each batch keeps the place it began in: the drop, started last, stays on top.
      eq(rows().map(busyLabel), ['⚠️ one.png', '⚠️ p.jpg'], 'both done');
    },

    async dropZoneHighlightsWhileFilesAreOverIt() {
      const drop = $('drop');
      const ev = (type) => drop.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
      ev('dragenter');
      eq(drop.classList.contains('over'), true, 'after dragenter');
      ev('dragleave');
      eq(drop.classList.contains('over'), false, 'after dragleave');
      ev('dragover');
      eq(drop.classList.contains('over'), true, 'after dragover');
      eq(ev('drop'), false, 'drop default prevented');
      eq(drop.classList.contains('over'), false, 'after drop');
      // Anywhere on the window: the header lights the drop zone and takes the files.
      const head = document.querySelector('.head');
      head.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
      eq(drop.classList.contains('over'), true, 'a drag over the header');
      head.dispatchEvent(new DragEvent('dragleave', { bubbles: true, cancelable: true, dataTransfer: new DataTransfer() }));
      eq(drop.classList.contains('over'), false, 'the drag left');
      await start();
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'h.png'));
      head.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
      eq((await bridge.next('clean_dropped')).args[0], 'h.png', 'a drop on the header cleans');
    },

    async shortPathKeepsTheLastTwoParts() {
      eq(shortPath('/Users/x/Downloads/photo (clean).jpg'), 'Downloads/photo (clean).jpg', 'path');
      eq(shortPath('a.jpg'), 'a.jpg', 'bare name');
      eq(shortPath(''), '', 'empty');
      eq(shortPath(undefined), '', 'missing');
    },

    async nothingShowsWhenTheStartupCheckFails() {
      eq(shown($('upd')), false, 'banner before ready');
      bridge.ready();
      (await bridge.next('check_update')).reject(new Error('offline'));
      await settle();
      eq(shown($('upd')), false, 'banner');
      eq($('upd').children.length, 0, 'banner content');
      eq($('ustatus').textContent, '', 'status');
    },

    async manualCheckReportsFailureAndUpToDate() {
      await start();
      $('ucheck').click();
      eq($('ustatus').textContent, 'Checking…', 'while checking');
      (await bridge.next('check_update')).resolve({ ok: false, update: false });
      await settle();
      eq($('ustatus').textContent, 'Couldn’t check — you may be offline.', 'failed');
      $('ucheck').click();
      (await bridge.next('check_update')).resolve({ ok: true, update: true, version: '1.0.2', notes: '', url: '' });
      await settle();
      eq(shown($('upd')), true, 'banner offered');
      eq($('ustatus').textContent, '', 'status cleared with an offer');
      eq($('upd').querySelectorAll('.updn').length, 0, 'no note line for empty notes');
      $('ucheck').click();
      (await bridge.next('check_update')).resolve({ ok: true, update: false, version: '1.0.1' });
      await settle();
      eq($('ustatus').textContent, 'You’re up to date ✓', 'up to date');
      eq(shown($('upd')), false, 'banner hidden');
    },

    async onlyANetworkFailureSaysOffline() {
      await start();
      const refused = { ok: false, update: false, error: 'The update information has expired.' };
      for (const [answer, manual, want] of [
        [refused, true, 'The update information has expired.'],
        [refused, false, 'The update information has expired.'],  // no silent freeze
        [null, true, 'Couldn’t check for updates.'],  // the call failed: not the network
        [null, false, ''],
        [{ ok: false, update: false }, false, ''],
      ]) {
        ustat('');
        checkUpdate(manual);
        const call = await bridge.next('check_update');
        if (answer) call.resolve(answer);
        else call.reject(new Error('malformed'));
        await settle();
        eq($('ustatus').textContent, want, JSON.stringify([answer, manual]));
        eq(shown($('upd')), false, 'no banner');
      }
    },

    async privacyNoteNamesTheUpdateCheck() {
      await start();
      const priv = document.querySelector('.priv');
      if (!priv.innerText.includes('No uploads, no servers: the only connection is the update check.')) {
        throw new Error('the note does not name the update check: ' + priv.innerText);
      }
      for (const promise of ['No internet', 'offline']) {
        if (document.body.innerText.includes(promise)) throw new Error('the page says ' + promise);
      }
      eq(shown($('ucheck')), true, 'check link');
    },

    async aBuildWithoutAnUpdateServerSaysNothingOfUpdates() {
      document.documentElement.dataset.updates = 'off';
      bridge.ready();
      await settle();
      await new Promise((r) => setTimeout(r, 50));
      $('ucheck').click();
      await settle();
      eq(bridge.pending.map((c) => c.op), [], 'no check at start or on a click');
      eq(shown($('ucheck')), false, 'check link');
      const visible = document.body.innerText;
      if (/update/i.test(visible)) throw new Error('the page speaks of updates: ' + visible);
      if (!document.querySelector('.priv').innerText.includes('No internet, no servers, no uploads.')) {
        throw new Error('the note does not say it is offline');
      }
      if (!document.querySelector('.foot').innerText.includes('v0.0.0-page-test')) {
        throw new Error('the version went with the link');
      }
    },

    async skippedVersionIsSilentAutomaticallyButOfferedOnRequest() {
      await start(offer);
      const box = $('upd');
      eq(shown(box), true, 'offered at start');
      eq(box.className, 'upd', 'banner class');
      const skip = [...box.querySelectorAll('a')].find((a) => a.textContent === 'Skip this version');
      skip.click();
      eq(localStorage.getItem('kv_skip'), '1.0.2', 'stored');
      eq(shown(box), false, 'hidden after skip');
      eq(location.hash, '', 'no navigation');

      checkUpdate(false);
      (await bridge.next('check_update')).resolve(offer);
      await settle();
      eq(shown(box), false, 'automatic check stays silent');

      $('ucheck').click();
      (await bridge.next('check_update')).resolve(offer);
      await settle();
      eq(shown(box), true, 'manual check offers it');

      checkUpdate(false);
      (await bridge.next('check_update')).resolve({ ...offer, version: '1.0.3' });
      await settle();
      eq(texts(box, '.updt'), ['⬆️ Update available — version 1.0.3'], 'a newer version is offered');
    },

    async bannerShowsNotesAndVersionAsText() {
      await start({ ...offer, version: '<i>2</i>', notes: '<b>bold</b> & <img src=x onerror="window.owned=1">' });
      const box = $('upd');
      eq(texts(box, '.updt'), ['⬆️ Update available — version <i>2</i>'], 'title');
      eq(texts(box, '.updt b'), ['Update available'], 'bold part');
      eq(texts(box, '.updn'), ['<b>bold</b> & <img src=x onerror="window.owned=1">'], 'notes');
      eq(box.querySelectorAll('i, img, .updn b').length, 0, 'markup elements');
      eq(texts(box, 'button'), ['Download & Install', 'Later'], 'buttons');
      [...box.querySelectorAll('button')][1].click();
      eq(shown(box), false, 'Later hides it');
      eq(window.owned, undefined, 'script ran');
    },

    async everyFailedDownloadAddsItsOwnRedLine() {
      await start(offer);
      const box = $('upd');
      const install = box.querySelector('button');
      install.click();
      eq([install.disabled, install.textContent], [true, 'Downloading…'], 'while downloading');
      const first = await bridge.next('install_update');
      eq(first.args, ['https://u.example/K.deb'], 'download link');
      first.resolve({ ok: false, error: 'Could not connect to the server.' });
      await settle();
      eq([install.disabled, install.textContent], [false, 'Download & Install'], 'after a failure');
      install.click();
      (await bridge.next('install_update')).resolve({ ok: false });
      await settle();
      const lines = [...box.children].slice(-2);
      eq(lines.map((l) => [l.className, l.textContent, getComputedStyle(l).color]), [
        ['updn fail', 'Could not connect to the server.', 'rgb(185, 28, 28)'],
        ['updn fail', 'Download failed. Try again, or download from the website.', 'rgb(185, 28, 28)'],
      ], 'red lines below the skip link');
      eq(box.children[box.children.length - 3].textContent, 'Skip this version', 'skip link above');

      install.click();
      (await bridge.next('install_update')).resolve({ ok: true, path: '/h/Downloads/Korvello Update.deb', opened: true });
      await settle();
      eq([install.disabled, install.textContent], [true, 'Installer opened'], 'after success');
      eq(box.lastElementChild.textContent, 'Downloaded. Install the update in the window that opened, then reopen Korvello.', 'success line');
      eq(box.lastElementChild.className, 'updn', 'success line not red');
    },

    async downloadNothingCouldOpenSaysWhereItIs() {
      await start(offer);
      const box = $('upd');
      const install = box.querySelector('button');
      install.click();
      (await bridge.next('install_update')).resolve({ ok: true, path: '/home/jo/Downloads/Korvello Update.deb', opened: false });
      await settle();
      eq([install.disabled, install.textContent], [true, 'Downloaded'], 'nothing was opened');
      eq([box.lastElementChild.textContent, box.lastElementChild.className],
        ['Downloaded to Downloads/Korvello Update.deb. Open it to install the update, then reopen Korvello.', 'updn'],
        'where the package lies, not red');
    },

    async pageSpeaksOfThisPlatform() {
      await start();
      const priv = document.querySelector('.priv b');
      eq(priv && priv.textContent, '🔒 Nothing leaves your computer.', 'privacy note');
      for (const word of ['Mac', 'Finder', 'Applications']) {
        if (document.documentElement.outerHTML.includes(word)) throw new Error('the page names ' + word);
      }
    },

    async aBatchIsAnnouncedOnceAndFocusMovesToItsSummary() {
      await start();
      const said = [];
      new MutationObserver(() => said.push($('announce').textContent)).observe($('announce'), { childList: true, characterData: true, subtree: true });
      eq([$('announce').getAttribute('aria-live'), $('announce').getAttribute('role')], ['polite', 'status'], 'live region');
      await pickBatch(mixed);
      eq(document.activeElement, document.querySelector('#res .batch .row.sum .fold'), 'focus on the summary');
      dropItems([{ name: 'a.mov', token: 't1' }, { name: 'b.mov', token: 't2' }]);
      (await bridge.next('clean_drop')).resolve({ results: [
        { name: 'a.mov', out: '/D/a (clean).mov', removed: ['GPS location'] },
        { name: 'b.mov', out: '/D/b (clean).mov', removed: ['creation time'] }] });
      await settle();
      eq(said, ['2 files cleaned, 1 failed', '2 files cleaned'], 'one announcement per batch');
      await pickBatch({ results: [{ name: 'x.txt', error: 'Unsupported.' }] });
      eq(said[2], '1 file could not be cleaned', 'a batch of failures');
      eq(document.activeElement, listed()[0], 'focus on a batch\'s one row');
      await pickBatch({ cancelled: true });
      eq(said.length, 3, 'a cancelled pick says nothing');
    },

    async rowsSayTheirStateAndWhichCopyTheirButtonShows() {
      await start();
      await pickBatch(mixed);
      const [cleaned, clean, failed] = listed();
      eq([cleaned, clean, failed].map((r) => r.querySelector('.nm .sr').textContent.trim()),
        ['Cleaned:', 'Already clean:', 'Failed:'], 'state in words');
      eq([...document.querySelectorAll('#res .rows [aria-hidden="true"]')].map((e) => e.textContent.trim()), ['✅', '✅', '⚠️'], 'emoji hidden from screen readers');
      eq([...document.querySelectorAll('.reveal')].map((b) => b.getAttribute('aria-label')),
        ['Show in Folder: photo (clean).jpg', 'Show in Folder: notes (clean).pdf'], 'button names');
    },

    async enginesTextsAreTranslatedWhereShownAndNamesKeepTheirDirection() {
      eq([document.documentElement.lang, document.documentElement.dir, getComputedStyle(document.body).direction], ['ar', 'rtl', 'rtl'], 'mirrored');
      await start();
      const said = [];
      new MutationObserver(() => said.push($('announce').textContent)).observe($('announce'), { childList: true, characterData: true, subtree: true });
      await pickBatch(mixed);
      const [cleaned, , failed] = listed();
      eq(texts(cleaned, '.tag'), ['EXIF (12 وسمًا)', 'الموقع الجغرافي GPS', 'word/media/a.png: الموقع الجغرافي GPS'], 'labels');
      eq(texts(failed, '.meta'), ['تعذّر تنظيف word/media/b.png داخل هذا الملف: تعذّرت قراءة ملف الصورة هذا.'], 'nested reasons');
      eq($('pick').textContent, 'اختر الملفات…', 'page text');
      eq(said, ['نُظِّف 2 ملفان، فشل 1'], 'announcement');
      eq(seen(document.querySelector('.row.sum .nm')), '▾⚠️ نُظِّف 2 · فشل 1', 'summary');
      eq(getComputedStyle(cleaned.querySelector('bdi')).unicodeBidi, 'isolate', 'names isolated');
      await pickBatch({ results: [{ name: 'x.pdf', error: 'Something the catalogue does not know.' }] });
      eq(texts(listed()[0], '.meta'), ['Something the catalogue does not know.'], 'unknown text as it came');
    },

    async pluralsFollowTheLanguagesRule() {
      await start();
      for (const [n, want] of [[1, 'Wyczyszczono 1 plik'], [3, 'Wyczyszczono 3 pliki'], [5, 'Wyczyszczono 5 plików'],
        [12, 'Wyczyszczono 12 plików'], [22, 'Wyczyszczono 22 pliki'], [112, 'Wyczyszczono 112 plików'], [1004, 'Wyczyszczono 1004 pliki']]) {
        eq(fillText(tn('%d file cleaned', '%d files cleaned', n), n), want, `${n} files`);
      }
      eq(shownText('EXIF (5 tags)'), 'EXIF (5 znaczników)', 'an engine label');
      eq(shownText('EXIF (2 tags)'), 'EXIF (2 znaczniki)', 'another form');
    },

    async everyTextShownGoesThroughTheCatalogue() {
      // The pseudo catalogue writes every text as ⟦text⟧; plain text was never looked up.
      const missing = [];
      missing.push(...untranslated().map((t) => 'at start: ' + t));
      bridge.ready();
      (await bridge.next('check_update')).resolve(offer);
      await settle();
      $('pick').click();
      dropFiles([new File(['x'], 'a.png')]);
      await settle();
      window.dispatchEvent(new CustomEvent('korvelloprogress', { detail: { row: 'pick_clean', percent: 5 } }));
      window.dispatchEvent(new CustomEvent('korvellorow', { detail: { row: 'pick_clean', done: 1, total: 3 } }));
      missing.push(...untranslated().map((t) => 'busy: ' + t));
      (await bridge.next('clean_dropped')).reject(new Error('unreadable'));
      (await bridge.next('pick_clean')).resolve(mixed);
      await settle();
      document.querySelector('.row.sum .failures').click();
      const install = $('upd').querySelector('button');
      install.click();
      missing.push(...untranslated().map((t) => 'rows and download: ' + t));
      for (const e of document.querySelectorAll('[title]')) {
        if (!e.title.startsWith('⟦')) missing.push('title ' + e.title);
      }
      (await bridge.next('install_update')).resolve({ ok: false, error: 'The download could not be verified.' });
      await settle();
      install.click();
      (await bridge.next('install_update')).resolve({ ok: false });
      await settle();
      install.click();
      (await bridge.next('install_update')).resolve({ ok: true, path: '/h/Downloads/K.deb', opened: false });
      await settle();
      missing.push(...untranslated().map((t) => 'after downloads: ' + t));
      for (const answer of [{ ok: false }, { ok: true, update: false }, { ok: false, error: 'The update information could not be read.' }]) {
        $('ucheck').click();
        missing.push(...untranslated().map((t) => 'checking: ' + t));
        (await bridge.next('check_update')).resolve(answer);
        await settle();
        missing.push(...untranslated().map((t) => 'checked: ' + t));
      }
      $('ucheck').click();
      (await bridge.next('check_update')).reject(new Error('gone'));
      await settle();
      missing.push(...untranslated().map((t) => 'check failed: ' + t));
      if (missing.length) throw new Error('not in the catalogue: ' + [...new Set(missing)].join(' | '));
    },

    async darkModeFollowsTheDesktop() {
      eq(matchMedia('(prefers-color-scheme: dark)').matches, true, 'the dark preference reached the page');
      eq(getComputedStyle(document.body).color, 'rgb(226, 232, 240)', 'light text');
    },

    async axeFindsNothingInEnglish() { await axeOnEveryState(); },
    async axeFindsNothingInEnglishDark() { await axeOnEveryState(); },
    async axeFindsNothingInArabic() { await axeOnEveryState(); },
    async axeFindsNothingInArabicDark() { await axeOnEveryState(); },

    async nothingIsCutAtTwiceTheSizeInGerman() {
      await start(offer);
      await pickBatch(mixed);
      const bad = cutOrOverflowing();
      if (bad.length) throw new Error(bad.join('; '));
    },
    async nothingIsCutAtTwiceTheSizeInArabic() {
      await start(offer);
      await pickBatch(mixed);
      const bad = cutOrOverflowing();
      if (bad.length) throw new Error(bad.join('; '));
    },
    async nothingIsCutInTheSmallestWindowInGerman() {
      await start(offer);
      await pickBatch(mixed);
      const bad = cutOrOverflowing();
      if (bad.length) throw new Error(bad.join('; '));
    },

    async filesHandedToTheAppAreCleanedLikePickedOnes() {
      await start();
      window.dispatchEvent(new Event('korvelloopen'));
      await settle();
      eq(rows().map(busyLabel).map((t) => t.trim()), ['Cleaning…'], 'busy row');
      (await bridge.next('clean_opened')).resolve({ results: [
        { name: 'a.jpg', out: '/h/Pictures/a (clean).jpg', removed: ['GPS location'] },
        { name: 'b.txt', error: 'Unsupported.' },
      ] });
      await settle();
      eq(listed().map(shape), [
        { cls: 'row', nm: '✅ a.jpg', meta: ['Saved to Pictures/a (clean).jpg'], tags: ['GPS location'], buttons: ['Show in Folder'] },
        { cls: 'row err', nm: '⚠️ b.txt', meta: ['Unsupported.'], tags: [], buttons: [] },
      ], 'rows');
      window.dispatchEvent(new Event('korvelloopen'));
      (await bridge.next('clean_opened')).resolve({ cancelled: true });
      await settle();
      eq(listed().length, 2, 'nothing waiting adds nothing');
    },
  };
})();

// How the tests that need it are run: the catalogue of a language (en@pseudo writes every
// text as ⟦text⟧), the desktop's dark preference, WebKit's zoom, the window's size.
const MIN_WINDOW = [660, 560];
window.__variants = {
  enginesTextsAreTranslatedWhereShownAndNamesKeepTheirDirection: { lang: 'ar' },
  pluralsFollowTheLanguagesRule: { lang: 'pl' },
  everyTextShownGoesThroughTheCatalogue: { lang: 'en@pseudo' },
  darkModeFollowsTheDesktop: { dark: true },
  axeFindsNothingInEnglishDark: { dark: true },
  axeFindsNothingInArabic: { lang: 'ar' },
  axeFindsNothingInArabicDark: { lang: 'ar', dark: true },
  nothingIsCutAtTwiceTheSizeInGerman: { lang: 'de', zoom: 2 },
  nothingIsCutAtTwiceTheSizeInArabic: { lang: 'ar', zoom: 2 },
  nothingIsCutInTheSmallestWindowInGerman: { lang: 'de', size: MIN_WINDOW },
};
