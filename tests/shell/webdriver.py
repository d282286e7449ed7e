"""A small W3C WebDriver client over urllib for driving tirnel through WebKitWebDriver."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


class Driver:
    """Starts WebKitWebDriver; each session launches the app with --automation."""

    def __init__(self, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.1)
        raise WebDriverError("WebKitWebDriver did not start")

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError(e.read().decode(errors="replace")) from None

    def session(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--automation", *args]}}}}
        value = self.request("POST", "/session", caps)
        return Session(self, value["sessionId"])

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Session:
    def __init__(self, driver, sid):
        self.driver, self.sid = driver, sid

    def _call(self, method, path, body=None):
        return self.driver.request(method, f"/session/{self.sid}{path}", body)

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def rect(self):
        return self._call("GET", "/window/rect")

    def run(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """The page's bridge call; returns ("ok", text) or ("err", text)."""
        return self.run_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TIRNEL__.invoke(arguments[0], arguments[1])"
            ".then(v => done(['ok', v]), e => done(['err', e]));", cmd, args or {})

    def find(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, css):
        self._call("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text):
        self._call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def actions(self, actions):
        self._call("POST", "/actions", {"actions": actions})

    def screenshot(self, path):
        import base64
        # Without compositing WebKit answers after the page's next paint, which an idle page never
        # makes: a pixel at 0.1 % opacity (no visible change) is repainted meanwhile.
        self.run("const d = document.createElement('div'); d.id = '__tirnel_paint';"
                 "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;background:#000;"
                 "pointer-events:none;z-index:2147483647;opacity:0';"
                 "document.documentElement.append(d); let on = false;"
                 "d.__timer = setInterval(() => { d.style.opacity = (on = !on) ? '0.001' : '0'; }, 50);")
        try:
            data = self._call("GET", "/screenshot")
        finally:
            self.run("const d = document.getElementById('__tirnel_paint');"
                     "if (d) { clearInterval(d.__timer); d.remove(); }")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close_window(self):
        try:
            self._call("DELETE", "/window")
        except WebDriverError:
            pass

    def end(self):
        try:
            self.driver.request("DELETE", f"/session/{self.sid}")
        except (WebDriverError, OSError):
            pass
