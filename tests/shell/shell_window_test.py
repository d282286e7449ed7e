#!/usr/bin/env python3
"""Drives the real tirnel window under Xvfb through WebKitWebDriver.

Usage: shell_window_test.py <tirnel binary> <output dir>; run inside xvfb-run."""
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, WebDriverError  # noqa: E402

APP = None
OUT = None


class ForeignSite(http.server.BaseHTTPRequestHandler):
    """A page of another origin; records every request it gets."""
    hits = []

    def do_GET(self):
        ForeignSite.hits.append(self.path)
        body = (b"<html><body><script>document.title = typeof window.__TIRNEL__ + ' '"
                b" + typeof (window.webkit && window.webkit.messageHandlers);</script>foreign</body></html>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    return predicate()


class ShellWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tirnel-shell-")
        data = os.path.join(cls.home, "data")
        config = os.path.join(cls.home, "config")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        cls.opened = os.path.join(cls.home, "opened.txt")
        recorder = os.path.join(cls.home, "record-open")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{cls.opened}"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(data, "applications", "fake-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake opener\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
                    "x-scheme-handler/ftp;x-scheme-handler/mailto;\nNoDisplay=true\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in ("https", "http", "ftp", "mailto"):
                f.write(f"x-scheme-handler/{scheme}=fake-opener.desktop\n")
        cls.env = dict(os.environ, HOME=cls.home, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config,
                       XDG_CACHE_HOME=os.path.join(cls.home, "cache"), ASAN_OPTIONS="detect_leaks=0")
        cls.data_dir = os.path.join(data, "com.tirnel.app")
        cls.app_log = os.path.join(OUT, "shell-window-app.log")
        open(cls.app_log, "wb").close()
        cls.driver = Driver(cls.env, cls.app_log)
        cls.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignSite)
        threading.Thread(target=cls.site.serve_forever, daemon=True).start()
        cls.site_url = f"http://127.0.0.1:{cls.site.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.driver.stop()
        cls.site.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        if os.path.exists(self.opened):
            os.remove(self.opened)
        self.s = self.driver.session(APP)
        wait_for(lambda: self.s.run("return document.readyState") == "complete")

    def tearDown(self):
        self.s.close_window()
        self.s.end()

    def opened_urls(self):
        """What reached the fake default application since this test began."""
        try:
            with open(self.opened) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_window_and_bridge(self):
        self.assertEqual(self.s.url(), "tirnel://localhost/index.html")
        rect = self.s.rect()
        self.assertEqual((rect["width"], rect["height"]), (400, 700))
        self.assertEqual(self.s.invoke("greet", {"name": "Ann"}), ["ok", "Hello, Ann! You've been greeted from C++!"])
        self.assertEqual(self.s.invoke("Greet", {"name": "Ann"}), ["err", "Command Greet not found"])
        self.assertEqual(self.s.invoke("plugin:window|title"), ["ok", "Tirnel加速器"])
        self.assertEqual(self.s.invoke("plugin:window|set_title", {"title": "x"})[0], "err")
        # The page's main world never sees the native handler.
        self.assertEqual(self.s.run("return typeof window.webkit"), "undefined")
        self.assertEqual(os.stat(self.data_dir).st_mode & 0o777, 0o700)
        self.s.screenshot(os.path.join(OUT, "shell-window.png"))

    def test_calls_at_once_each_get_their_own_answer_also_after_a_reload(self):
        script = """
            const done = arguments[arguments.length - 1];
            const calls = Array.from({ length: 30 }, (_, i) =>
                window.__TIRNEL__.invoke(i % 3 === 2 ? 'Greet' : 'greet', { name: '用户' + i }));
            Promise.allSettled(calls).then((all) =>
                done(all.map((r) => (r.status === 'fulfilled' ? ['ok', r.value] : ['err', r.reason]))));
        """
        expected = [["err", "Command Greet not found"] if i % 3 == 2
                    else ["ok", f"Hello, 用户{i}! You've been greeted from C++!"] for i in range(30)]
        self.assertEqual(self.s.run_async(script), expected)
        self.s.run("location.reload()")
        self.assertTrue(wait_for(lambda: self.s.run("return document.readyState") == "complete"))
        self.assertEqual(self.s.run_async(script), expected)

    def test_links_go_to_the_opener_and_the_page_stays(self):
        self.s.click("#https-blank")
        self.assertEqual(wait_for(self.opened_urls), ["https://example.invalid/help?x=1"])
        self.s.click("#ftp-blank")
        self.s.click("#same-blank")
        time.sleep(1.0)
        self.assertEqual(self.opened_urls(), ["https://example.invalid/help?x=1"])
        self.assertEqual(self.s.url(), "tirnel://localhost/index.html")

    def test_ctrl_click_goes_to_the_opener(self):
        link = self.s.find("#https-ctrl")
        pointer = {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pause", "duration": 0},
            {"type": "pointerMove", "origin": {"element-6066-11e4-a52e-4f735466cecf": link}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}
        keys = {"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": "\uE009"}, {"type": "pause", "duration": 0},
            {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0}, {"type": "keyUp", "value": "\uE009"}]}
        self.s.actions([keys, pointer])
        self.assertEqual(wait_for(self.opened_urls), ["https://example.invalid/ctrl"])
        self.assertEqual(self.s.url(), "tirnel://localhost/index.html")

    def test_foreign_pages_and_frames_are_refused(self):
        ForeignSite.hits.clear()
        self.s.run("location.href = arguments[0] + '/top'", self.site_url)
        time.sleep(1.0)
        self.assertEqual(self.s.url(), "tirnel://localhost/index.html")
        self.s.run("const f = document.createElement('iframe'); f.src = arguments[0] + '/frame';"
                   "document.getElementById('frame-box').appendChild(f);", self.site_url)
        time.sleep(1.0)
        self.assertEqual(ForeignSite.hits, [], "nothing foreign is loaded, top level or framed")
        self.assertEqual(self.s.url(), "tirnel://localhost/index.html")

    def test_local_storage_survives_a_restart(self):
        self.s.run("localStorage.setItem('jwt', 'kept-across-runs')")
        self.s.close_window()
        self.s.end()
        self.s = self.driver.session(APP)
        wait_for(lambda: self.s.run("return document.readyState") == "complete")
        self.assertEqual(self.s.run("return localStorage.getItem('jwt')"), "kept-across-runs")

    def test_close_runs_the_cleanup_before_the_window_goes(self):
        self.s.close_window()
        self.s.end()
        with open(self.app_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("Window close requested, cleaning up VPN...", log)
        self.assertIn("VPN cleanup completed successfully", log)
        self.s = self.driver.session(APP)  # for tearDown


if __name__ == "__main__":
    APP, OUT = sys.argv[1], sys.argv[2]
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=[sys.argv[0], "-v"])
