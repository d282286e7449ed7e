#!/usr/bin/env python3
"""The whole client end to end under Xvfb: tirnel-demo against the demo service and its nodes,
driven through the page with WebKitWebDriver.

Usage: client_e2e_test.py BUILD_DIR OUT_DIR
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
OUT = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else tempfile.gettempdir()
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APP = os.path.join(BUILD, "desktop", "tirnel-demo")
NODE = os.path.join(BUILD, "tests", "node", "tovan-test-node")
DEMO_PORT = 58443


def wait_for(predicate, timeout=20.0, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class DemoService:
    """demo_service.py on the demo's fixed port, its printed lines collected."""

    def __init__(self, state_dir, extra=()):
        self.lines = []
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools", "demo", "demo_service.py"), "--node", NODE, "--port",
             str(DEMO_PORT), "--state-dir", state_dir, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._read, daemon=True).start()
        if not wait_for(lambda: self.line("ready") or self.proc.poll() is not None, 30) or not self.line("ready"):
            self.stop()
            raise RuntimeError("the demo service did not start:\n" + "\n".join(self.lines))

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def line(self, what):
        """The words after "demo: <what>" of the last such line, or None."""
        for line in reversed(self.lines):
            if line.startswith(f"demo: {what} "):
                return line.split()[2:]
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(15)


def captcha_answer(session):
    """Reads the shown captcha image as the user would: the letters drawn in it."""
    src = session.run("const i = document.querySelector('img.captcha-img'); return i ? i.src : '';")
    if not src or "," not in src:
        return None
    svg = base64.b64decode(src.split(",", 1)[1]).decode()
    return "".join(re.findall(r">(\w)</text>", svg)) or None


class ClientEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tirnel-e2e-")
        home = os.path.join(self.tmp, "home")
        for sub in ("data", "config", "cache", "state"):
            os.makedirs(os.path.join(home, sub))
        self.service_dir = os.path.join(self.tmp, "service")
        os.makedirs(self.service_dir)
        self.registry = os.path.join(self.tmp, "registry.json")
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_STATE_HOME=os.path.join(home, "state"),
                   TIRNEL_REGISTRY_STORE=self.registry, TMPDIR=os.path.join(self.tmp),
                   TIRNEL_DEMO_CA_FILE=os.path.join(self.service_dir, "demo-ca.pem"),
                   ASAN_OPTIONS="detect_leaks=0")
        self.env = env
        self.app_log = os.path.join(OUT, f"client-e2e-{self._testMethodName}.log")
        open(self.app_log, "wb").close()
        self.demo = None
        self.driver = None
        self.s = None

    def tearDown(self):
        if self.s is not None:
            self.s.close_window()
            self.s.end()
        if self.driver is not None:
            self.driver.stop()
        if self.demo is not None:
            self.demo.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, *demo_args):
        self.demo = DemoService(self.service_dir, demo_args)
        self.driver = Driver(self.env, self.app_log)
        self.s = self.driver.session(APP)
        wait_for(lambda: self.s.run("return document.readyState") == "complete")

    def text(self):
        return self.s.run("return document.body.innerText") or ""

    def sign_in(self):
        email, password = self.demo.line("account")
        self.assertTrue(wait_for(lambda: captcha_answer(self.s)), self.text())
        # The view asks twice at first display; wait until the shown captcha is the last one handed out.
        answer = wait_for(lambda: captcha_answer(self.s) if captcha_answer(self.s) == self.demo.line("captcha")[1]
                          else None, 10)
        self.assertTrue(answer, self.demo.lines)
        self.s.type("input[type=email], input[placeholder='请输入邮箱地址']", email)
        self.s.type("input[placeholder='请输入密码']", password)
        self.s.type("#captcha-code", answer)
        self.s.click("button[type=submit]")
        self.assertTrue(wait_for(lambda: email in self.s.run(
            "const e = document.querySelector('.account-email'); return e ? e.textContent : '';")), self.text())
        return email

    def test_sign_in_shows_the_account(self):
        self.start()
        email = self.sign_in()
        # The account card shows the demo account's figures once they have arrived.
        self.assertTrue(wait_for(lambda: "GB" in self.text()), self.text())
        self.assertIn(email, self.text())
        self.s.screenshot(os.path.join(OUT, "client-e2e-home.png"))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
