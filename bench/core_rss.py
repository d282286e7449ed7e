#!/usr/bin/env python3
"""The core's resident memory at idle, mapping by mapping.

Starts the built core and the test node as bench_table.py does for its idle figure (a tunnel to the
node configured, cipher off, half a second after the core says it runs), then prints VmRSS and the
resident kB of every mapping, each file's pages together, with the part of them that is the
process's own (written or copied-on-write pages) in brackets.

    bench/core_rss.py [--build build/release] [--protocol tcp] [--top 25]
"""

import argparse
import collections
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOKEN = "bench-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return {k: v.strip() for k, v in (line.split(":", 1) for line in f)}


def mappings(pid):
    """{name: [rss kB, anonymous kB]}; unnamed mappings (thread stacks, malloc arenas) as "[anon]"."""
    out = collections.defaultdict(lambda: [0, 0])
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Rss:":
                out[name][0] += int(parts[1])
            elif parts[0] == "Anonymous:":
                out[name][1] += int(parts[1])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build/release"))
    ap.add_argument("--protocol", default="tcp", choices=["tcp", "h2c", "ws", "kcp", "quic"])
    ap.add_argument("--top", type=int, default=25, help="mappings listed one by one; the rest are summed")
    args = ap.parse_args()
    build = Path(args.build)
    if args.protocol == "quic":
        sys.exit("quic needs the test build's certificates; measure it with the test node by hand")

    node = subprocess.Popen(
        [str(build / "tests/node/tovan-test-node"), "--listen", "127.0.0.1:0", "--protocol", args.protocol,
         "--token", TOKEN], stdout=subprocess.PIPE, text=True)
    core = None
    try:
        node_port = node.stdout.readline().strip()
        with tempfile.TemporaryDirectory() as tmp:
            cfg = Path(tmp) / "core.json"
            cfg.write_text(json.dumps({"log_level": "error", "client": {
                "socks5_port": free_port(), "token": TOKEN, "server_addr": f"127.0.0.1:{node_port}",
                "protocol": args.protocol, "encrypt": False}}))
            env = {k: v for k, v in os.environ.items()
                   if k not in ("LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT")}
            core = subprocess.Popen([str(build / "core/cmd/tovan-client-windows"), "-config", str(cfg)],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
            deadline = time.time() + 20
            while time.time() < deadline:
                line = core.stdout.readline()
                if not line:
                    sys.exit("the core ended before it was ready")
                if "按 Ctrl+C 停止" in line:
                    break
            time.sleep(0.5)
            st = status(core.pid)
            maps = mappings(core.pid)
    finally:
        for p in (core, node):
            if p and p.poll() is None:
                p.terminate()
                p.wait(5)

    print(f"VmRSS {st['VmRSS']}, RssAnon {st['RssAnon']}, RssFile {st['RssFile']}, threads {st['Threads']}")
    rows = sorted(maps.items(), key=lambda kv: -kv[1][0])
    for name, (rss, anon) in rows[: args.top]:
        print(f"{rss:7d} kB ({anon:5d})  {name}")
    rest = rows[args.top:]
    if rest:
        print(f"{sum(r[1][0] for r in rest):7d} kB ({sum(r[1][1] for r in rest):5d})  {len(rest)} more mappings")


if __name__ == "__main__":
    main()
