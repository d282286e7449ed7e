#!/usr/bin/env python3
"""CPU of the real window's processes while the home view sits idle under Xvfb.

tirnel-demo is signed in against the demo service through WebKitWebDriver; then the web
process's (and the UI process's) CPU time is read from /proc over a window of idle seconds, once
at each of four positions. Everything runs in a network namespace
of its own with a private Xvfb, so the demo's fixed port meets no other run.

Usage: ui_idle_cpu.py [--build build/test] [--seconds 30] [--out DIR] [--css RULES] [--connected]
Positions: the page at the top, scrolled so that the connection card is in the middle,
scrolled to the bottom, and the node sheet open with the card in the middle. Prints one line per position: "<position>: web <percent of one core> ui <percent>".
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "shell"))
from webdriver import Driver  # noqa: E402
from client_e2e_test import DemoService, captcha_answer, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def in_own_namespace():
    """Re-runs this script in a new network namespace (loopback up) when the system allows one."""
    if os.environ.get("TIRNEL_BENCH_NETNS") == "1":
        return
    if shutil.which("unshare") and subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        env = dict(os.environ, TIRNEL_BENCH_NETNS="1")
        inner = ["sh", "-c", 'ip link set lo up && exec "$@"', "sh", sys.executable, *sys.argv]
        sys.exit(subprocess.run(["unshare", "-n", *inner], env=env).returncode)
    print("note: no network namespace; the demo's port 58443 must be free", file=sys.stderr)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def descendants_named(root, fragment):
    """Processes under root (other runs' windows may be about) whose program name holds fragment."""
    parent = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
    found = []
    for pid in parent:
        up, hops = pid, 0
        while up in parent and up != root and hops < 64:
            up, hops = parent[up], hops + 1
        if up != root:
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if fragment in os.path.basename(argv0):
            found.append(pid)
    return found


def measure(groups, seconds):
    """Percent of one core used by each group of processes over the same seconds."""
    start = {p: cpu_ticks(p) for pids in groups for p in pids}
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    return [sum(cpu_ticks(p) - start[p] for p in pids) / TICK / elapsed * 100 for pids in groups]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "test"))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--out", default=None, help="where the screenshots go (default: none)")
    ap.add_argument("--settle", type=float, default=10,
                    help="seconds left after each scroll before measuring: the repaint of a scroll is no idle")
    ap.add_argument("--css", default="", help="style rules added to the page first, to find what costs")
    ap.add_argument("--connected", action="store_true",
                    help="connect to the demo node first (the node sheet is then not offered)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    in_own_namespace()

    tmp = tempfile.mkdtemp(prefix="tirnel-idle-")
    home = os.path.join(tmp, "home")
    for sub in ("data", "config", "cache", "state"):
        os.makedirs(os.path.join(home, sub))
    service_dir = os.path.join(tmp, "service")
    os.makedirs(service_dir)
    display = f":{100 + os.getpid() % 800}"
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_STATE_HOME=os.path.join(home, "state"),
               TIRNEL_REGISTRY_STORE=os.path.join(tmp, "registry.json"), TMPDIR=tmp, DISPLAY=display,
               TIRNEL_DEMO_CA_FILE=os.path.join(service_dir, "demo-ca.pem"), ASAN_OPTIONS="detect_leaks=0")
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    demo = driver = session = None
    try:
        wait_for(lambda: os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"), 10)
        demo = DemoService(service_dir, node=os.path.join(build, "tests", "node", "tovan-test-node"))
        driver = Driver(env, os.path.join(tmp, "app.log"))
        session = driver.session(os.path.join(build, "desktop", "tirnel-demo"))
        wait_for(lambda: session.run("return document.readyState") == "complete", 30)
        email, password = demo.line("account")
        wait_for(lambda: captcha_answer(session) and captcha_answer(session) == demo.line("captcha")[1], 30)
        session.type("input[placeholder='请输入邮箱地址']", email)
        session.type("input[placeholder='请输入密码']", password)
        session.type("#captcha-code", captcha_answer(session))
        session.click("button[type=submit]")
        if not wait_for(lambda: email in (session.run(
                "const e = document.querySelector('.account-email'); return e ? e.textContent : '';") or ""), 30):
            raise RuntimeError("not signed in: " + (session.run("return document.body.innerText") or ""))
        web = descendants_named(driver.proc.pid, "WebKitWebProcess")
        ui = descendants_named(driver.proc.pid, "tirnel-demo")
        if not web:
            raise RuntimeError("no web process found")
        if args.connected:
            session.click(".connect-btn")
            if not wait_for(lambda: "已连接" in (session.run(
                    "const e = document.querySelector('.connection-card'); return e ? e.innerText : '';") or ""), 30):
                raise RuntimeError("not connected: " + (session.run("return document.body.innerText") or ""))
        if args.css:
            session.run("const s = document.createElement('style'); s.textContent = arguments[0];"
                        "document.head.append(s);", args.css)
        positions = (
            ("top", "document.querySelector('.page-content').scrollTop = 0"),
            ("card", "document.querySelector('.connection-card').scrollIntoView({block: 'center'})"),
            ("bottom", "const c = document.querySelector('.page-content'); c.scrollTop = c.scrollHeight"),
            # The node sheet open over the card, its overlay blurring the page beneath.
            ("sheet", "document.querySelector('.connection-card').scrollIntoView({block: 'center'});"
                      "document.querySelector('.pick-btn').click()"),
        )
        for position, script in positions[:3] if args.connected else positions:
            session.run(script)
            time.sleep(args.settle)
            if args.out:
                os.makedirs(args.out, exist_ok=True)
                # Of the X screen: WebDriver's screenshot of the open sheet times out when WebKit
                # draws without compositing.
                subprocess.run([os.path.join(build, "tools", "demo", "tirnel-demo-x11"), "screenshot",
                                os.path.join(args.out, f"idle-{position}.png")], env=env, timeout=30, check=True)
            web_cpu, ui_cpu = measure([web, ui], args.seconds)
            print(f"{position}: web {web_cpu:.1f} % ui {ui_cpu:.1f} %", flush=True)
    finally:
        if session is not None:
            session.close_window()
            session.end()
        if driver is not None:
            driver.stop()
        if demo is not None:
            demo.stop()
        xvfb.terminate()
        xvfb.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
