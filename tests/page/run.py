#!/usr/bin/python3
"""Runs the page's behaviour tests in a WebKitGTK web view, with a stand-in bridge whose
calls each test answers itself. Usage: run.py PAGE_HTML TESTS_JS. Needs a display."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

PAGE_URI = "app://localhost/"
TEST_LIMIT_MS = 15000

# Each operation returns a promise that stays pending until the test resolves or rejects it.
STAND_IN = r"""
(() => {
  const pending = [];
  const make = (op) => (...args) => new Promise((resolve, reject) =>
    pending.push({ op, args, resolve, reject }));
  const api = {};
  for (const op of ['pick_clean', 'clean_dropped', 'clean_drop', 'reveal', 'check_update', 'install_update'])
    api[op] = make(op);
  window.korvello = { api, opened: make('opened') };
  window.__bridge = {
    pending,
    ready: () => window.dispatchEvent(new Event('korvelloready')),
    // The oldest unanswered call of `op`, waiting for it to be made.
    async next(op) {
      for (let i = 0; i < 200; i++) {
        const at = pending.findIndex((c) => c.op === op);
        if (at >= 0) return pending.splice(at, 1)[0];
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error('no ' + op + ' call was made');
    },
  };
})();
"""

RUNNER = r"""
window.__run = async (name) => {
  try {
    await window.__tests[name]();
    return 'ok';
  } catch (e) {
    return 'FAIL: ' + (e && e.message ? e.message : String(e));
  }
};
"""


# The page is tested apart from the host, which puts its own version in the footer and says
# whether updates are configured.
PAGE_VERSION = "0.0.0-page-test"


def main():
    page_path, tests_path = sys.argv[1:3]
    with open(page_path, encoding="utf-8") as f:
        # A build with an update server; a test may turn it off before the bridge is ready.
        html = f.read().replace("__VERSION__", PAGE_VERSION).replace("__UPDATES__", "on")
    with open(tests_path, encoding="utf-8") as f:
        tests_js = f.read()

    context = WebKit2.WebContext.new_ephemeral()

    def serve(request):
        if request.get_uri() != PAGE_URI:
            request.finish_error(GLib.Error("not found"))
            return
        data = html.encode("utf-8")
        stream = gi.repository.Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        request.finish(stream, len(data), "text/html")

    context.register_uri_scheme("app", serve)
    context.get_security_manager().register_uri_scheme_as_secure("app")

    content = WebKit2.UserContentManager()
    for source, when in ((STAND_IN, WebKit2.UserScriptInjectionTime.START),
                         (tests_js + RUNNER, WebKit2.UserScriptInjectionTime.END)):
        content.add_script(WebKit2.UserScript.new(
            source, WebKit2.UserContentInjectedFrames.TOP_FRAME, when, None, None))

    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    window = Gtk.Window()
    window.set_default_size(860, 720)
    window.add(view)
    window.show_all()

    state = {"names": None, "index": 0, "failed": 0, "timer": 0}
    loop = GLib.MainLoop()

    def finish_test(outcome, index):
        if index != state["index"]:
            return  # a late answer from a test that already timed out
        if state["timer"]:
            GLib.source_remove(state["timer"])
            state["timer"] = 0
        name = state["names"][state["index"]]
        if outcome == "ok":
            print("ok   " + name)
        else:
            state["failed"] += 1
            print("FAIL " + name + ": " + outcome)
        state["index"] += 1
        start_next()

    def on_result(_view, result, index):
        try:
            value = view.call_async_javascript_function_finish(result)
            finish_test(value.to_string(), index)
        except GLib.Error as e:
            finish_test("script error: " + e.message, index)

    def on_names(_view, result):
        state["names"] = json.loads(view.evaluate_javascript_finish(result).to_json(0))
        state["index"] = 0
        start_next()

    def on_load(_view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        if state["names"] is None:
            view.evaluate_javascript("Object.keys(window.__tests)", -1, None, None, None,
                                     on_names)
            return
        name = state["names"][state["index"]]

        index = state["index"]

        def timed_out():
            state["timer"] = 0
            finish_test("timed out", index)
            return False

        state["timer"] = GLib.timeout_add(TEST_LIMIT_MS, timed_out)
        view.call_async_javascript_function(
            "return await window.__run(name)", -1,
            GLib.Variant("a{sv}", {"name": GLib.Variant("s", name)}), None, None, None,
            on_result, index)

    def start_next():
        if state["index"] >= len(state["names"]):
            loop.quit()
            return
        # Every test starts from a fresh page and empty storage.
        view.evaluate_javascript("localStorage.clear()", -1, None, None, None,
                                 lambda *_: view.load_uri(PAGE_URI))

    view.connect("load-changed", on_load)
    view.load_uri(PAGE_URI)
    loop.run()
    total = len(state["names"] or [])
    print(f"{total - state['failed']} of {total} page tests passed")
    return 1 if state["failed"] or not total else 0


if __name__ == "__main__":
    sys.exit(main())
