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
TOOLS = os.path.join(BUILD, "desktop", "tools")
DEMO_PORT = 58443
KEY = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
# What the user had before connecting; a disconnect must put exactly this back.
EARLIER = {"ProxyEnable": ("REG_DWORD", "0"), "ProxyServer": ("REG_SZ", "10.9.8.7:3128"),
           "ProxyOverride": ("REG_SZ", "<local>;*.corp.test")}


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

    def __init__(self, state_dir, extra=(), node=None):
        self.lines = []
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, "tools", "demo", "demo_service.py"), "--node", node or NODE, "--port",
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


def own_files(directory):
    """The core configurations the client left in `directory` (its temporary directory)."""
    return [n for n in os.listdir(directory) if n.startswith((".tmp", ".tirnel-core-"))]


def app_processes():
    """The windows running where this test can see."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(APP):
                found.append(int(pid))
        except OSError:
            pass
    return found


def core_processes():
    """The cores running where this test can see (its own PID namespace under isolated-pids)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                named = "tovan-client" in f.read()
            with open(f"/proc/{pid}/stat") as f:
                # A core whose client was killed ends as a zombie child of this test (the first
                # process of the namespace), which never reaps it: it runs no more.
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            if named and not zombie:
                found.append(int(pid))
        except (OSError, IndexError):
            pass
    return found


class ClientEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tirnel-e2e-")
        home = os.path.join(self.tmp, "home")
        for sub in ("data", "config", "cache", "state"):
            os.makedirs(os.path.join(home, sub))
        self.service_dir = os.path.join(self.tmp, "service")
        os.makedirs(self.service_dir)
        self.registry = os.path.join(self.tmp, "registry.json")
        # The saved proxy values sit beside the (stand-in) registry.
        self.record = os.path.join(self.tmp, "saved-proxy.json")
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

    def log(self):
        with open(self.app_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def connect_and_check(self):
        self.press_connect()
        self.assertTrue(wait_for(lambda: self.card_state() == "connected", 30), self.text())
        fetched = self.fetch_through_proxy("/through-the-tunnel")
        self.assertTrue(fetched.stdout.endswith("\n200"), fetched.stdout + fetched.stderr)
        self.assertEqual(self.reg_value("ProxyServer"), "127.0.0.1:8581")

    def signed_in_home(self):
        """The home view, signing in again when the page did not keep the sign-in."""
        wait_for(lambda: self.s.run("return !!document.querySelector('.account-email, img.captcha-img')"), 20)
        if not self.s.run("return !!document.querySelector('.account-email')"):
            self.sign_in()
        self.assertTrue(wait_for(lambda: "GB" in self.text(), 30), self.text())

    def end_app_by_signal(self, signal_name, times=1):
        """Sends the signal to the window's process and waits until it has ended."""
        pids = app_processes()
        self.assertEqual(len(pids), 1, pids)
        for i in range(times):
            # A repeat may find the process already gone.
            subprocess.run(["kill", f"-{signal_name}", str(pids[0])], check=i == 0, capture_output=True)
        self.assertTrue(wait_for(lambda: not app_processes(), 30), "the window did not end")
        self.s.end()
        self.s = None
        self.driver.stop()
        self.driver = None

    def start_window_again(self):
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

    def reg(self, *args):
        return subprocess.run([os.path.join(TOOLS, "reg"), *args], env=self.env, capture_output=True, text=True)

    def reg_value(self, name):
        """The value's data as reg query prints it, or None when it is not there."""
        out = self.reg("query", KEY, "/v", name)
        if out.returncode != 0:
            return None
        for line in out.stdout.splitlines():
            fields = line.split()
            if fields and fields[0] == name and len(fields) > 2:
                return " ".join(fields[2:])
        return ""

    def set_earlier_proxy(self):
        for name, (kind, data) in EARLIER.items():
            self.assertEqual(self.reg("add", KEY, "/v", name, "/t", kind, "/d", data, "/f").returncode, 0)

    def assert_earlier_proxy(self):
        self.assertEqual(self.reg_value("ProxyEnable"), "0x0")
        self.assertEqual(self.reg_value("ProxyServer"), EARLIER["ProxyServer"][1])
        self.assertEqual(self.reg_value("ProxyOverride"), EARLIER["ProxyOverride"][1])

    def card_state(self):
        return self.s.run("const c = document.querySelector('.connection-card'); return c ? c.dataset.state : '';")

    def press_connect(self):
        wait_for(lambda: self.s.run("const b = document.querySelector('.connect-btn');"
                                    "return b && !b.disabled && !b.querySelector('.connect-spinner');"), 10)
        self.s.click(".connect-btn")

    def fetch_through_proxy(self, path):
        page = self.demo.line("page")[0]
        return subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                               "-x", "http://127.0.0.1:8581", f"{page}{path}"],
                              capture_output=True, text=True, env=dict(self.env, NO_PROXY="", no_proxy=""))

    def close_and_check_nothing_is_left(self):
        self.s.close_window()
        self.s.end()
        self.s = None
        with open(self.app_log, encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("VPN cleanup completed successfully", log)
        self.assertTrue(wait_for(lambda: not core_processes(), 10), f"cores left: {core_processes()}")
        self.assertEqual(own_files(self.tmp), [])
        self.assertEqual(self.reg_value("ProxyEnable"), "0x0")
        self.assertFalse(os.path.exists(self.record))

    def test_sign_in_shows_the_account(self):
        self.start()
        email = self.sign_in()
        # The account card shows the demo account's figures once they have arrived.
        self.assertTrue(wait_for(lambda: "GB" in self.text()), self.text())
        self.assertIn(email, self.text())
        self.s.screenshot(os.path.join(OUT, "client-e2e-home.png"))

    def test_connect_carries_traffic_and_every_teardown_restores_the_proxy(self):
        self.start()
        self.set_earlier_proxy()
        self.sign_in()
        self.assertEqual(core_processes(), [])

        self.press_connect()
        self.assertEqual(wait_for(lambda: self.card_state() == "connected", 30) and "connected", "connected",
                         self.text())
        fetched = self.fetch_through_proxy("/through-the-tunnel")
        self.assertTrue(fetched.stdout.endswith("\n200"), fetched.stdout + fetched.stderr)
        self.assertIn("/through-the-tunnel", fetched.stdout)
        self.assertEqual(self.reg_value("ProxyServer"), "127.0.0.1:8581")
        self.assertEqual(self.reg_value("ProxyEnable"), "0x1")
        self.assertEqual(len(core_processes()), 1)
        self.s.screenshot(os.path.join(OUT, "client-e2e-connected.png"))

        self.press_connect()  # now the disconnect button
        self.assertTrue(wait_for(lambda: self.card_state() == "idle", 30), self.text())
        self.assert_earlier_proxy()
        self.assertTrue(wait_for(lambda: not core_processes(), 10), core_processes())

        # Connected again, then the window's close button: the close cleanup ends it all.
        self.press_connect()
        self.assertTrue(wait_for(lambda: self.card_state() == "connected", 30), self.text())
        self.assertEqual(self.reg_value("ProxyEnable"), "0x1")
        self.close_and_check_nothing_is_left()
        self.assertEqual(self.reg_value("ProxyServer"), EARLIER["ProxyServer"][1])

    def test_a_node_that_refuses_the_token_carries_nothing_and_leaves_nothing(self):
        self.start("--refuse-token")
        self.set_earlier_proxy()
        self.sign_in()
        self.press_connect()
        # The core starts and the token is only presented with the first tunnelled connection,
        # so the refusal shows there: the converter answers 502 and nothing reaches the page.
        wait_for(lambda: self.card_state() in ("connected", "failed"), 30)
        fetched = self.fetch_through_proxy("/refused")
        self.assertFalse(fetched.stdout.endswith("\n200"), fetched.stdout)
        self.assertNotIn("/refused", fetched.stdout)
        self.s.screenshot(os.path.join(OUT, "client-e2e-refused.png"))
        self.close_and_check_nothing_is_left()
        self.assertNotEqual(self.reg_value("ProxyServer"), "127.0.0.1:8581")


    def test_stop_signals_while_connected_run_the_close_cleanup_once(self):
        self.start()
        self.set_earlier_proxy()
        self.sign_in()
        # SIGTERM twice at once, as a session's end may send it: still one cleanup.
        for n, (signal_name, times) in enumerate((("TERM", 2), ("INT", 1), ("HUP", 1)), 1):
            with self.subTest(signal=signal_name):
                if n > 1:
                    self.start_window_again()
                    self.signed_in_home()
                self.connect_and_check()
                self.end_app_by_signal(signal_name, times)
                log = self.log()
                self.assertEqual(log.count("Window close requested, cleaning up VPN..."), n, log)
                self.assertEqual(log.count("VPN cleanup completed successfully"), n, log)
                self.assertTrue(wait_for(lambda: not core_processes(), 10), f"cores left: {core_processes()}")
                self.assertEqual(own_files(self.tmp), [])
                self.assert_earlier_proxy()
                self.assertFalse(os.path.exists(self.record))

    def test_a_start_after_kill_9_while_connected_heals_what_the_run_left(self):
        self.start()
        self.set_earlier_proxy()
        self.sign_in()
        self.connect_and_check()
        self.end_app_by_signal("KILL")
        # What the run left: the proxy on our dead port, the core and its configuration.
        self.assertEqual(self.reg_value("ProxyServer"), "127.0.0.1:8581")
        self.assertEqual(len(own_files(self.tmp)), 1)
        self.assertEqual(len(core_processes()), 1)
        self.assertTrue(os.path.exists(self.record))

        self.start_window_again()
        # Healed before the first command: the user's values are back once the page is up.
        self.assertIn("上次运行未能还原系统代理，已恢复为之前的设置", self.log())
        self.assert_earlier_proxy()
        self.assertFalse(os.path.exists(self.record))
        self.signed_in_home()
        self.assertNotIn("Failed to connect to 127.0.0.1 port 8581", self.log())
        self.connect_and_check()
        # The old core was swept before the new one started, and its configuration with it.
        self.assertEqual(len(core_processes()), 1)
        self.assertEqual(len(own_files(self.tmp)), 1)
        self.close_and_check_nothing_is_left()
        self.assert_earlier_proxy()

    def test_a_start_after_kill_9_without_a_readable_record_clears_only_ours(self):
        self.start()
        self.set_earlier_proxy()
        self.sign_in()
        for n, damage in enumerate(("missing", "corrupt"), 1):
            with self.subTest(record=damage):
                self.connect_and_check()
                self.end_app_by_signal("KILL")
                if damage == "missing":
                    os.remove(self.record)
                else:
                    with open(self.record, "w") as f:
                        f.write('{"proxy_server": "10.9.8.7:31')
                self.start_window_again()
                self.assertEqual(self.log().count("上次运行未能还原系统代理，已关闭代理并清除本程序的设置"), n)
                # The user's values are unknown: ours are gone and the proxy is off.
                self.assertEqual(self.reg_value("ProxyEnable"), "0x0")
                self.assertIsNone(self.reg_value("ProxyServer"))
                self.assertIsNone(self.reg_value("ProxyOverride"))
                self.assertFalse(os.path.exists(self.record))
                self.signed_in_home()
        self.connect_and_check()
        self.close_and_check_nothing_is_left()


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
