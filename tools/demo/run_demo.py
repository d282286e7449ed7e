#!/usr/bin/env python3
"""`make run`: the desktop client against the local demo service and its test nodes.

    run_demo.py BUILD_DIR

Starts, from BUILD_DIR (a build made for the demo): the demo service on its fixed port with its
nodes, an Xvfb display when there is none (with a screenshot refreshed every two seconds), and
tirnel-demo. Everything runs in a PID namespace of its own where the system allows one, so the
client's sweep of leftover "tovan-client" processes reaches only the core it started itself.
Its home, settings, stand-in registry and certificate live in one temporary folder.

Ctrl+C (or closing the window) closes the window as its close button does, so the client's own
cleanup runs, then stops the service, its nodes and Xvfb and removes the folder: no process and
no file is left.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

DEMO_PORT = 58443
HERE = os.path.dirname(os.path.abspath(__file__))


def say(text):
    print(f"[make run] {text}", flush=True)


def in_own_pid_namespace(argv):
    """Re-runs this launcher as the first process of a new PID namespace, when allowed."""
    if os.environ.get("TIRNEL_DEMO_NAMESPACE") == "1" or not shutil.which("unshare"):
        return None
    env = dict(os.environ, TIRNEL_DEMO_NAMESPACE="1")
    for prefix in (["unshare", "--pid", "--fork", "--mount-proc"],
                   ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]):
        if subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            # unshare only waits; the launcher inside handles Ctrl+C and cleans up.
            proc = subprocess.Popen(prefix + [sys.executable, os.path.abspath(__file__)] + argv, env=env,
                                    preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
            while True:
                try:
                    return proc.wait()
                except KeyboardInterrupt:
                    continue
    return None


def forward(stream, prefix, lines=None, seen=None):
    """Copies a child's output to ours, line by line; never lets its pipe fill."""
    for raw in iter(stream.readline, b""):
        line = raw.decode(errors="replace").rstrip("\n")
        if lines is not None:
            lines.append(line)
        if seen is not None:
            seen.set()
        print(f"{prefix}{line}", flush=True)


def start_xvfb(run_dir):
    read_fd, write_fd = os.pipe()
    log = open(os.path.join(run_dir, "xvfb.log"), "wb")
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as f:
        number = f.readline().strip()
    if not number.isdigit():
        proc.terminate()
        raise RuntimeError("Xvfb did not start")
    return proc, f":{number.decode()}"


def display_usable(x11, env):
    if not env.get("DISPLAY"):
        return False
    # An unknown request only opens the display (exit code 2); it writes nothing.
    rc = subprocess.run([x11, "probe"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return rc == 2


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(argv[0])
    client = os.path.join(build, "desktop", "tirnel-demo")
    node = os.path.join(build, "tests", "node", "tovan-test-node")
    x11 = os.path.join(build, "tools", "demo", "tirnel-demo-x11")
    for path in (client, node, x11, os.path.join(build, "desktop", "tools", "reg")):
        if not os.access(path, os.X_OK):
            print(f"[make run] {path} is missing: build the demo first", file=sys.stderr)
            return 1

    rc = in_own_pid_namespace(argv)
    if rc is not None:
        return rc
    if os.environ.get("TIRNEL_DEMO_NAMESPACE") != "1":
        say("warning: no PID namespace here; the client's sweep of leftover tovan-client processes "
            "reaches every such process of this user")

    run_dir = tempfile.mkdtemp(prefix="tirnel-demo-")
    children = []
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    window = None
    try:
        home = os.path.join(run_dir, "home")
        for sub in ("data", "config", "cache", "state"):
            os.makedirs(os.path.join(home, sub))
        service_dir = os.path.join(run_dir, "service")
        os.makedirs(service_dir)

        service_lines = []
        service_ready = threading.Event()
        service = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "demo_service.py"), "--node", node, "--port", str(DEMO_PORT),
             "--state-dir", service_dir], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            start_new_session=True)
        children.append(service)
        threading.Thread(target=forward, args=(service.stdout, "", service_lines, service_ready), daemon=True).start()
        deadline = time.monotonic() + 30
        while not any(l.startswith("demo: ready ") for l in service_lines):
            if service.poll() is not None or time.monotonic() > deadline or stop.is_set():
                say(f"the demo service did not start (is port {DEMO_PORT} in use?)")
                return 1
            service_ready.wait(0.2)
            service_ready.clear()
        page = next(l.split()[-1] for l in service_lines if l.startswith("demo: page "))
        account = next(l.split()[2:4] for l in service_lines if l.startswith("demo: account "))

        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "tirnel_demo_namespace")}
        env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_STATE_HOME=os.path.join(home, "state"),
                   TIRNEL_REGISTRY_STORE=os.path.join(run_dir, "registry.json"),
                   TIRNEL_DEMO_CA_FILE=os.path.join(service_dir, "demo-ca.pem"))
        # A user's Internet Settings always hold ProxyEnable (0 on a fresh profile); the client
        # saves it before pointing the proxy at itself, so the stand-in store starts the same way.
        subprocess.run([os.path.join(build, "desktop", "tools", "reg"), "add",
                        r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings",
                        "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        screenshot = None
        if not display_usable(x11, env):
            xvfb, display = start_xvfb(run_dir)
            children.append(xvfb)
            env["DISPLAY"] = display
            env.pop("WAYLAND_DISPLAY", None)
            screenshot = os.path.join(run_dir, "screen.png")

        window = subprocess.Popen([client], env=env, cwd=os.path.dirname(client), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        threading.Thread(target=forward, args=(window.stdout, "tirnel: "), daemon=True).start()

        say(f"tirnel is up against the demo service at https://127.0.0.1:{DEMO_PORT}")
        if screenshot:
            say(f"no display: tirnel runs in Xvfb ({env['DISPLAY']}); screenshot refreshed every 2 s: {screenshot}")
        say(f"sign in with {account[0]} / {account[1]}; the captcha's answer shows above as 'demo: captcha <id> <answer>'")
        say(f"once connected: curl -x http://127.0.0.1:8581 {page}/   (goes through the tunnel to a demo node)")
        say("Ctrl+C stops everything")

        next_shot = 0.0
        while not stop.is_set() and window.poll() is None:
            if screenshot and time.monotonic() >= next_shot:
                subprocess.run([x11, "screenshot", screenshot], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                next_shot = time.monotonic() + 2
            stop.wait(0.2)
        if window.poll() is not None:
            say(f"the window has closed (exit code {window.returncode})")
        return 0
    finally:
        if window is not None and window.poll() is None:
            say("closing the window (the client cleans up)...")
            subprocess.run([x11, "close", str(window.pid)], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            try:
                window.wait(20)
            except subprocess.TimeoutExpired:
                say("the window did not close in time; ending it")
                window.kill()
                window.wait()
        for child in children:
            if child.poll() is None:
                child.terminate()
        for child in children:
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(run_dir, ignore_errors=True)
        say("stopped")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
