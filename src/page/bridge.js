// The bridge, injected before the page's own script: window.korvello.api with one function
// per operation of the host's table, each a promise of its JSON reply; the ready event once
// the document has loaded; and the hand-over of files dropped from outside. WebKitGTK hands
// page scripts an empty file list for those, so the host keeps the drop and cleans each file
// from disk when the page asks by its token; the page gets one stand-in per file through a
// drop event on the element they were dropped on.
(() => {
  const handler = window.webkit.messageHandlers.korvello;
  const call = (op, args) => handler.postMessage({ op, args }).then((reply) => JSON.parse(reply));
  // What each kind of argument is made of whatever the page passes.
  const KINDS = { text: (v) => (v == null ? '' : String(v)) };
  // [[name, [kind, ...]], ...], written in at build time from the host's table.
  const OPERATIONS = __OPERATIONS__;
  const api = {};
  for (const [op, kinds] of OPERATIONS) {
    api[op] = (...args) => call(op, kinds.map((kind, i) => KINDS[kind](args[i])));
  }
  Object.defineProperty(window, 'korvello', { value: Object.freeze({ api: Object.freeze(api) }) });

  window.addEventListener('drop', async (e) => {
    if (!e.isTrusted || (e.dataTransfer && e.dataTransfer.files.length)) return;
    const target = e.target;
    let items;
    try {
      items = await api.take_drop();
    } catch (err) {
      return;
    }
    if (!items.length) return;
    const files = items.map((item) => Object.freeze({ name: item.name, token: item.token }));
    const handOver = new Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(handOver, 'dataTransfer', { value: { files, types: ['Files'] } });
    target.dispatchEvent(handOver);
  }, true);

  window.addEventListener('load', () => window.dispatchEvent(new Event('korvelloready')), { once: true });
})();
