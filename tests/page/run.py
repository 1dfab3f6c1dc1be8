#!/usr/bin/python3
"""Runs the page's behaviour tests in a WebKitGTK web view, with a stand-in bridge whose
calls each test answers itself. Usage: run.py PAGE_HTML TESTS_JS. The stand-in offers the
operations of the host's table, which the build writes beside the page as
bridge_operations.json. A test named in the script's window.__variants runs in the language
(a catalogue the build made, as korvello_page_language hands it over), colour scheme, zoom
and window size it gives there; axe-core (scripts/install-deps.sh puts it in
tests/page/node_modules) is in every page. Needs a display."""
import json
import os
import subprocess
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

AXE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                   "node_modules", "axe-core", "axe.min.js")

PAGE_URI = "app://localhost/"
TEST_LIMIT_MS = 15000

# Each operation returns a promise that stays pending until the test resolves or rejects it.
STAND_IN = r"""
(() => {
  const pending = [];
  const make = (op) => (...args) => new Promise((resolve, reject) =>
    pending.push({ op, args, resolve, reject }));
  const api = {};
  for (const [op] of __OPERATIONS__) api[op] = make(op);
  window.korvello = { api };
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
DEFAULT_SIZE = (860, 720)


def main():
    page_path, tests_path = sys.argv[1:3]
    with open(page_path, encoding="utf-8") as f:
        # A build with an update server; a test may turn it off before the bridge is ready.
        template = f.read().replace("__VERSION__", PAGE_VERSION).replace("__UPDATES__", "on")
    # The host's hand-over of a language, from the build beside the page.
    tool = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(page_path))),
                        "korvello_page_language")
    pages = {}

    def page_in(language):
        if language not in pages:
            env = dict(os.environ, LANG="en_US.UTF-8", LANGUAGE=language)
            env.pop("LC_ALL", None)
            got = json.loads(subprocess.run([tool], env=env, check=True, capture_output=True,
                                            text=True).stdout)
            catalogue = json.dumps(got["catalogue"]).replace("<", "\\u003c")
            pages[language] = (template.replace("__LANG__", got["lang"])
                               .replace("__DIR__", got["dir"]).replace("__L10N__", catalogue))
        return pages[language]

    with open(tests_path, encoding="utf-8") as f:
        tests_js = f.read()
    with open(AXE, encoding="utf-8") as f:
        axe_js = f.read()
    operations = os.path.join(os.path.dirname(page_path), "bridge_operations.json")
    with open(operations, encoding="utf-8") as f:
        stand_in = STAND_IN.replace("__OPERATIONS__", json.dumps(json.load(f)))

    context = WebKit2.WebContext.new_ephemeral()
    current = {"html": page_in("en")}

    def serve(request):
        if request.get_uri() != PAGE_URI:
            request.finish_error(GLib.Error("not found"))
            return
        data = current["html"].encode("utf-8")
        stream = gi.repository.Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        request.finish(stream, len(data), "text/html")

    context.register_uri_scheme("app", serve)
    context.get_security_manager().register_uri_scheme_as_secure("app")

    content = WebKit2.UserContentManager()
    for source, when in ((stand_in, WebKit2.UserScriptInjectionTime.START),
                         (axe_js, WebKit2.UserScriptInjectionTime.END),
                         (tests_js + RUNNER, WebKit2.UserScriptInjectionTime.END)):
        content.add_script(WebKit2.UserScript.new(
            source, WebKit2.UserContentInjectedFrames.TOP_FRAME, when, None, None))

    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    window = Gtk.Window()
    window.set_default_size(*DEFAULT_SIZE)
    window.add(view)
    window.show_all()

    state = {"names": None, "variants": {}, "index": 0, "failed": 0, "timer": 0}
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
        found = json.loads(view.evaluate_javascript_finish(result).to_json(0))
        state["names"], state["variants"] = found["names"], found["variants"]
        state["index"] = 0
        start_next()

    def on_load(_view, event):
        if event != WebKit2.LoadEvent.FINISHED:
            return
        if state["names"] is None:
            view.evaluate_javascript(
                "({names: Object.keys(window.__tests), variants: window.__variants || {}})",
                -1, None, None, None, on_names)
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
        # Every test starts from a fresh page and empty storage, in its own variant.
        variant = state["variants"].get(state["names"][state["index"]], {})
        current["html"] = page_in(variant.get("lang", "en"))
        Gtk.Settings.get_default().props.gtk_application_prefer_dark_theme = \
            bool(variant.get("dark"))
        view.set_zoom_level(variant.get("zoom", 1))
        window.resize(*variant.get("size", DEFAULT_SIZE))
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
