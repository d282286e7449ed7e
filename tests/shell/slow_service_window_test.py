#!/usr/bin/env python3
"""The real window under Xvfb against the demo service when the service is slow: signed in, then
started again so the home view's start-up calls wait behind answers of 12 s (the account) and 65 s
(the node), while the page keeps working and calling the bridge. The window must outlive them.

Usage: slow_service_window_test.py BUILD_DIR OUT_DIR
"""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client_e2e_test import APP, OUT, DemoService, captcha_answer, wait_for  # noqa: E402
from webdriver import Driver  # noqa: E402

ACCOUNT_DELAY = 12
NODE_DELAY = 65  # longer than the client's own 60 s limit: the node call ends as a failure
# Calls queue behind each other at the service: what the first run left, the account, the node.
SLOW_PART = 2 * ACCOUNT_DELAY + NODE_DELAY + 5
ALIVE_AFTER = 60

# In the page: work on every tick, and a burst of bridge calls every 13 s, so that answers
# come back while others are still pending and the page is never idle.
BUSY_PAGE = """
window.__busy = { ticks: 0, answers: 0, failures: 0 };
setInterval(() => {
  const rows = Array.from({ length: 500 }, (_, i) => ({ i, name: '演示节点 ' + i }));
  window.__busy.ticks += JSON.parse(JSON.stringify(rows)).length > 0 ? 1 : 0;
}, 100);
setInterval(() => {
  for (const cmd of ['vpn_status', 'get_app_info', 'greet']) {
    window.__TIRNEL__.invoke(cmd, { name: '用户' })
      .then(() => { window.__busy.answers += 1; }, () => { window.__busy.failures += 1; });
  }
}, 13000);
"""


def window_processes(parent):
    """The live (not zombie) children of the driver whose name starts with tirnel."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == parent and name.startswith("tirnel") and state != "Z":
            found.append(int(pid))
    return found


class SlowServiceWindow(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tirnel-slow-")
        home = os.path.join(self.tmp, "home")
        for sub in ("data", "config", "cache", "state"):
            os.makedirs(os.path.join(home, sub))
        service_dir = os.path.join(self.tmp, "service")
        os.makedirs(service_dir)
        env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_STATE_HOME=os.path.join(home, "state"),
                   TIRNEL_REGISTRY_STORE=os.path.join(self.tmp, "registry.json"), TMPDIR=self.tmp,
                   TIRNEL_DEMO_CA_FILE=os.path.join(service_dir, "demo-ca.pem"), ASAN_OPTIONS="detect_leaks=0")
        self.app_log = os.path.join(OUT, f"slow-service-{self._testMethodName}.log")
        open(self.app_log, "wb").close()
        self.s = None
        self.demo = DemoService(service_dir, ["--delay", f"get_user_basic_info={ACCOUNT_DELAY}",
                                              "--delay", f"get_node_info={NODE_DELAY}"])
        self.driver = Driver(env, self.app_log)

    def tearDown(self):
        if self.s is not None:
            self.s.close_window()
            self.s.end()
        self.driver.stop()
        self.demo.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def open_window(self):
        self.s = self.driver.session(APP)
        self.assertTrue(wait_for(lambda: self.s.run("return document.readyState") == "complete"))
        pids = wait_for(lambda: window_processes(self.driver.proc.pid), 10)
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    def close_window(self):
        self.s.close_window()
        self.s.end()
        self.s = None

    def shown_email(self):
        return self.s.run("const e = document.querySelector('.account-email'); return e ? e.textContent : '';")

    def test_the_window_outlives_slow_start_up_answers(self):
        self.open_window()
        email, password = self.demo.line("account")
        self.assertTrue(wait_for(lambda: captcha_answer(self.s) and self.demo.line("captcha")), self.demo.lines)
        answer = wait_for(lambda: captcha_answer(self.s) if captcha_answer(self.s) == self.demo.line("captcha")[1]
                          else None, 20)
        self.assertTrue(answer, self.demo.lines)
        self.s.type("input[placeholder='请输入邮箱地址']", email)
        self.s.type("input[placeholder='请输入密码']", password)
        self.s.type("#captcha-code", answer)
        self.s.click("button[type=submit]")
        self.assertTrue(wait_for(lambda: self.s.run("return localStorage.getItem('jwt')"), 15))
        self.close_window()

        # Started again, signed in: the home view's first calls wait behind the slow answers.
        pid = self.open_window()
        self.s.run(BUSY_PAGE)
        started = time.monotonic()
        deadline = started + SLOW_PART + ALIVE_AFTER
        # Only the process table is watched meanwhile: nothing else talks to the window.
        while time.monotonic() < deadline:
            self.assertTrue(os.path.exists(f"/proc/{pid}") and window_processes(self.driver.proc.pid) == [pid],
                            f"the window ended {time.monotonic() - started:.0f} s after its start")
            time.sleep(1)

        self.assertIn(email, self.shown_email())
        busy = self.s.run("return window.__busy")
        self.assertGreater(busy["ticks"], 100, busy)
        self.assertGreater(busy["answers"], 0, busy)
        self.assertEqual(busy["failures"], 0, busy)
        # The other commands were answered too, each with its own answer.
        self.assertEqual(self.s.invoke("greet", {"name": "节点"}),
                         ["ok", "Hello, 节点! You've been greeted from C++!"])
        self.s.screenshot(os.path.join(OUT, "slow-service-home.png"))
        self.close_window()


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    unittest.main(argv=sys.argv[:1], verbosity=2)
