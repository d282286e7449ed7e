#!/usr/bin/env python3
"""The side-by-side table: every path measured in one run, the same load for each.

Runs the Release binaries as child processes (the core, the test node, tovan-bench, and
microsocks and shadowsocks-libev as peers) on 127.0.0.1 and prints a Markdown table. Each
figure is the median of --runs runs, with the lowest and highest in brackets.

    bench/bench_table.py [--build build/release] [--runs 5] [--bytes 1073741824]
                         [--loss-bytes 0:134217728,0.01:67108864,0.1:16777216] [--only TEXT ...]

The HTTP converter's rows put it against privoxy, both in front of the core's direct route, for
CONNECT and for plain GETs kept alive. A
second table has kcp and quic at several loss rates, through our lossy UDP relay
(tovan-bench-udp-relay) between the core and the test node: bulk throughput only, with a smaller
transfer as the loss grows so that each run ends in a few seconds. A third puts the core's time to
first byte beside tovan-bench-floor's, the least a SOCKS5 front can do, direct and through the
tcp tunnel to the same node: what the tunnel adds there is what the protocol costs on the machine.
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TOKEN = "bench-token"
SS_PASSWORD = "bench-password"
SS_CIPHER = "aes-256-gcm"
# Transfer size per loss rate for the kcp and quic rows: each run a few seconds here.
DEFAULT_LOSS_BYTES = [(0.0, 128 << 20), (0.01, 64 << 20), (0.1, 16 << 20)]


class Proc:
    """A child process that prints a line when ready; ended with SIGTERM, then SIGKILL."""

    def __init__(self, args, ready=None, stdin=False):
        self.args = args
        self.p = subprocess.Popen(
            args,
            stdout=subprocess.PIPE if ready else subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            text=True,
        )
        self.first = None
        if ready is not None:
            deadline = time.time() + 20
            while time.time() < deadline:
                line = self.p.stdout.readline()
                if not line:
                    raise RuntimeError(f"{args[0]} ended before it was ready")
                if ready(line):
                    self.first = line.strip()
                    break
            else:
                raise RuntimeError(f"{args[0]} was not ready in time")

    def rss_kib(self, field="VmRSS"):
        with open(f"/proc/{self.p.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    import socket

    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


class Bench:
    def __init__(self, build, runs, nbytes, rr_count, tmp):
        self.build = build
        self.runs = runs
        self.nbytes = nbytes
        self.rr_count = rr_count
        self.tmp = tmp
        self.core_bin = build / "core/cmd/tovan-client-windows"
        self.node_bin = build / "tests/node/tovan-test-node"
        self.load_bin = build / "bench/tovan-bench"
        self.converter_bin = build / "bench/tovan-bench-http-proxy"
        self.relay_bin = build / "bench/tovan-bench-udp-relay"
        self.floor_bin = build / "bench/tovan-bench-floor"
        # quic: the core built with the test root embedded, and the node certificate it signed
        self.testca_core_bin = build / "tests/certs/tovan-client-windows-testca"
        self.certs = build / "test-certs"
        self.target = Proc([str(self.load_bin), "serve"], ready=lambda l: l.strip().isdigit(), stdin=True)
        self.target_port = int(self.target.first)

    # ---- the servers under test; each returns (tovan-bench's proxy flags, [processes]) ----

    def core(self, client, binary=None):
        port = free_port()
        cfg = {"log_level": "error", "client": {"socks5_port": port, "token": TOKEN, **client}}
        path = self.tmp / f"core-{port}.json"
        path.write_text(json.dumps(cfg))
        env_clear = ["LOG_LEVEL", "SOCKS5_PORT", "SERVER_ADDR", "CLIENT_TOKEN", "CLIENT_ENCRYPT"]
        for k in env_clear:
            os.environ.pop(k, None)
        p = Proc([str(binary or self.core_bin), "-config", str(path)], ready=lambda l: "按 Ctrl+C 停止" in l)
        return ["--socks", port], [p]

    def core_direct(self):
        rules = [{"type": "ip", "match": "127.0.0.0/8", "action": "direct"}]
        return self.core({"server_addr": "127.0.0.1:9", "protocol": "tcp", "routing": {"rules": rules}})

    def core_tunnel(self, protocol, encrypt, threads=None):
        if threads is None:
            threads = max(2, (os.cpu_count() or 4) // 2)
        node = Proc(
            [str(self.node_bin), "--listen", "127.0.0.1:0", "--protocol", protocol, "--token", TOKEN,
             "--threads", str(threads)],
            ready=lambda l: l.strip().isdigit(),
        )
        flags, procs = self.core({"server_addr": f"127.0.0.1:{node.first}", "protocol": protocol, "encrypt": encrypt})
        return flags, procs + [node]

    # kcp or quic to a node on one thread, through our relay dropping `loss` of the datagrams each
    # way. Both listeners keep their sessions on one strand, so more threads would not help.
    def core_lossy(self, protocol, loss):
        extra = []
        binary = None
        if protocol == "quic":
            extra = ["--cert", str(self.certs / "root.pem"), "--key", str(self.certs / "root.key")]
            binary = self.testca_core_bin
        node = Proc(
            [str(self.node_bin), "--listen", "127.0.0.1:0", "--protocol", protocol, "--token", TOKEN,
             "--threads", "1"] + extra,
            ready=lambda l: l.strip().isdigit(),
        )
        try:
            relay = Proc([str(self.relay_bin), node.first, "--loss", str(loss)], ready=lambda l: l.strip().isdigit(),
                         stdin=True)
        except Exception:
            node.stop()
            raise
        try:
            flags, procs = self.core({"server_addr": f"127.0.0.1:{relay.first}", "protocol": protocol, "encrypt": False},
                                     binary)
        except Exception:
            relay.stop()
            node.stop()
            raise
        return flags, procs + [relay, node]

    def microsocks(self):
        port = free_port()
        p = Proc(["microsocks", "-i", "127.0.0.1", "-p", str(port)])
        wait_port(port)
        return ["--socks", port], [p]

    def shadowsocks(self):
        sport, lport = free_port(), free_port()
        server = Proc(["ss-server", "-s", "127.0.0.1", "-p", str(sport), "-k", SS_PASSWORD, "-m", SS_CIPHER])
        wait_port(sport)
        local = Proc(["ss-local", "-s", "127.0.0.1", "-p", str(sport), "-b", "127.0.0.1", "-l", str(lport),
                      "-k", SS_PASSWORD, "-m", SS_CIPHER])
        wait_port(lport)
        return ["--socks", lport], [local, server]

    # The yardstick for time to first byte: one thread, blocking sockets, direct or through the tcp
    # tunnel to the given node port.
    def floor(self, node_port=None):
        args = [str(self.floor_bin)] + (["--node", str(node_port), "--token", TOKEN] if node_port else [])
        p = Proc(args, ready=lambda l: l.strip().isdigit(), stdin=True)
        return ["--socks", p.first], [p]

    # The desktop client's HTTP converter and privoxy, each forwarding CONNECT (or, with
    # "--http-get", plain GETs) to the core's SOCKS5 port (direct route).
    def converter(self, how="--http"):
        flags, procs = self.core_direct()
        runner = Proc([str(self.converter_bin), str(flags[1])], ready=lambda l: l.strip().isdigit(), stdin=True)
        return [how, runner.first], [runner] + procs

    def privoxy(self, how="--http"):
        flags, procs = self.core_direct()
        port = free_port()
        conf = self.tmp / f"privoxy-{port}.conf"
        conf.write_text(f"confdir {self.tmp}\nlisten-address 127.0.0.1:{port}\n"
                        f"forward-socks5 / 127.0.0.1:{flags[1]} .\ntoggle 0\nmax-client-connections 512\n")
        p = Proc(["privoxy", "--no-daemon", str(conf)])
        wait_port(port)
        return [how, port], [p] + procs

    # ---- loads ----

    def load(self, mode, flags, *args):
        cmd = [str(self.load_bin), mode, str(self.target_port)] + [str(f) for f in flags] + [str(a) for a in args]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: {out.stderr.strip()}")
        return json.loads(out.stdout.strip().splitlines()[-1])

    def measure_path(self, flags):
        res = {"one": [], "eight": [], "cps": [], "p50": [], "p99": []}
        for _ in range(self.runs):
            res["one"].append(self.load("bulk", flags, "--bytes", self.nbytes, "--streams", 1)["gbit"])
            res["eight"].append(self.load("bulk", flags, "--bytes", self.nbytes, "--streams", 8)["gbit"])
            cps = self.load("rr", flags, "--count", self.rr_count, "--concurrency", 8)
            res["cps"].append(cps["cps"])
            p50, p99 = self.measure_ttfb(flags)
            res["p50"].append(p50)
            res["p99"].append(p99)
        return res

    def measure_ttfb(self, flags):
        seq = self.load("rr", flags, "--count", max(200, self.rr_count // 4), "--concurrency", 1)
        return seq["ttfb_p50_us"], seq["ttfb_p99_us"]

    # The core's direct route and tcp tunnel beside the floor front's, the four in turn in each run
    # so that all of them see the same moments of the machine; the two tunnels share one node.
    def yardstick(self):
        procs = []
        try:
            direct, p = self.core_direct()
            procs += p
            tunnel, p = self.core_tunnel("tcp", False)
            procs += p
            node_port = p[-1].first
            floor_direct, p = self.floor()
            procs += p
            floor_tunnel, p = self.floor(node_port)
            procs += p
            paths = [("core, direct route", direct), ("core, tcp tunnel, cipher off", tunnel),
                     ("floor front, direct", floor_direct), ("floor front, tcp tunnel, cipher off", floor_tunnel)]
            res = {label: {"p50": [], "p99": []} for label, _ in paths}
            for _ in range(self.runs):
                for label, flags in paths:
                    p50, p99 = self.measure_ttfb(flags)
                    res[label]["p50"].append(p50)
                    res[label]["p99"].append(p99)
            return [(label, res[label]) for label, _ in paths]
        finally:
            for p in procs:
                p.stop()

    def measure_bulk(self, flags, nbytes):
        res = {"one": [], "eight": []}
        for _ in range(self.runs):
            res["one"].append(self.load("bulk", flags, "--bytes", nbytes, "--streams", 1)["gbit"] * 1000)
            res["eight"].append(self.load("bulk", flags, "--bytes", nbytes, "--streams", 8)["gbit"] * 1000)
        return res

    def rss(self, protocol, connections):
        flags, procs = self.core_tunnel(protocol, False)
        try:
            core = procs[0]
            time.sleep(0.5)
            idle = core.rss_kib()
            idle_anon = core.rss_kib("RssAnon")
            holder = Proc(
                [str(self.load_bin), "hold", str(self.target_port)] + [str(f) for f in flags] + ["--count", str(connections)],
                ready=lambda l: "ready" in l,
                stdin=True,
            )
            time.sleep(0.5)
            held = core.rss_kib()
            holder.p.stdin.close()
            holder.p.wait(30)
            return idle, idle_anon, (held - idle) / connections
        finally:
            for p in procs:
                p.stop()


def fmt_cell(values, digits=2):
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def size_text(nbytes):
    return f"{nbytes / (1 << 30):g} GiB" if nbytes >= 1 << 30 else f"{nbytes / (1 << 20):g} MiB"


def percent(share):
    return f"{share * 100:g}%"


def extra_paths(bench, loss_bytes):
    """Paths measured by bulk throughput alone, with a transfer size of their own: kcp and quic
    through our loopback relay at each loss rate. (label, loss, bytes, start) where start, as in
    main, returns tovan-bench's proxy flags and the processes to end."""
    paths = []
    for protocol in ["kcp", "quic"]:
        for loss, nbytes in loss_bytes:
            paths.append((f"core, {protocol} tunnel", loss, nbytes,
                          lambda p=protocol, l=loss: bench.core_lossy(p, l)))
    return paths


def parse_loss_bytes(text):
    """"0:268435456,0.01:67108864" -> [(0.0, 268435456), (0.01, 67108864)]"""
    out = []
    for part in filter(None, text.split(",")):
        loss, _, nbytes = part.partition(":")
        loss, nbytes = float(loss), int(nbytes)
        if not 0 <= loss < 1 or nbytes <= 0:
            raise argparse.ArgumentTypeError(f"bad loss:bytes pair {part}")
        out.append((loss, nbytes))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build/release"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--bytes", type=int, default=1 << 30)
    ap.add_argument("--rr-count", type=int, default=2000)
    ap.add_argument("--hold", type=int, default=1000)
    ap.add_argument("--loss-bytes", type=parse_loss_bytes, default=DEFAULT_LOSS_BYTES,
                    help="loss:bytes pairs for the kcp and quic table; an empty list leaves it out")
    ap.add_argument("--only", action="append", default=[], metavar="TEXT",
                    help="measure only the first table's rows whose label holds TEXT (direct loopback always), "
                         "without the memory figures and the other tables; may be given more than once")
    args = ap.parse_args()

    build = Path(args.build)
    for tool in ["microsocks", "ss-server", "ss-local", "privoxy"]:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps installs it")
    for program in ["core/cmd/tovan-client-windows", "tests/certs/tovan-client-windows-testca",
                    "tests/node/tovan-test-node", "bench/tovan-bench", "bench/tovan-bench-http-proxy",
                    "bench/tovan-bench-udp-relay", "bench/tovan-bench-floor"]:
        if not (build / program).exists():
            sys.exit(f"{build / program} is missing: `make bench-table` builds it")

    with tempfile.TemporaryDirectory() as tmp:
        bench = Bench(build, args.runs, args.bytes, args.rr_count, Path(tmp))
        paths = [("direct loopback, no proxy", lambda: ([], []))]
        paths.append(("core, direct route", bench.core_direct))
        for protocol in ["tcp", "h2c", "ws"]:
            for encrypt in [False, True]:
                label = f"core, {protocol} tunnel, cipher {'on' if encrypt else 'off'}"
                paths.append((label, lambda p=protocol, e=encrypt: bench.core_tunnel(p, e)))
        paths.append(("microsocks", bench.microsocks))
        paths.append((f"shadowsocks-libev ({SS_CIPHER})", bench.shadowsocks))
        paths.append(("HTTP converter CONNECT → core, direct route", bench.converter))
        paths.append(("privoxy CONNECT → core, direct route", bench.privoxy))
        paths.append(("HTTP converter GET → core, direct route", lambda: bench.converter("--http-get")))
        paths.append(("privoxy GET → core, direct route", lambda: bench.privoxy("--http-get")))
        lossy = extra_paths(bench, args.loss_bytes)
        if args.only:
            paths = paths[:1] + [p for p in paths[1:] if any(t in p[0] for t in args.only)]
            lossy = []

        rows, lossy_rows = [], []
        try:
            for label, start in paths:
                print(f"measuring: {label}", file=sys.stderr, flush=True)
                flags, procs = start()
                try:
                    rows.append((label, bench.measure_path(flags)))
                finally:
                    for p in procs:
                        p.stop()
            for label, loss, nbytes, start in lossy:
                print(f"measuring: {label}, {percent(loss)} loss", file=sys.stderr, flush=True)
                # A transfer that fails under loss costs its row, not the tables measured so far.
                try:
                    flags, procs = start()
                    try:
                        lossy_rows.append((label, loss, nbytes, bench.measure_bulk(flags, nbytes)))
                    finally:
                        for p in procs:
                            p.stop()
                except (RuntimeError, subprocess.TimeoutExpired) as e:
                    print(f"failed: {e}", file=sys.stderr, flush=True)
                    lossy_rows.append((label, loss, nbytes, None))
            yard_rows = []
            if not args.only:
                print("measuring: time to first byte beside the floor front", file=sys.stderr, flush=True)
                yard_rows = bench.yardstick()
                idle, idle_anon, per_conn = bench.rss("tcp", args.hold)
        finally:
            bench.target.stop()

    cores = os.cpu_count()
    base_one = statistics.median(rows[0][1]["one"])
    base_p50 = statistics.median(rows[0][1]["p50"])
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    size = size_text(args.bytes)
    print(f"Measured {now} on {cores} cores, loopback; median of {args.runs} runs (lowest–highest).")
    print(f"Bulk: {size} downloaded through the path; request/response: {args.rr_count} connections, "
          "8 at a time, for connections per second; time to first byte from the connect, one at a time.\n")
    print("| path | 1 stream Gbit/s | × direct | 8 streams Gbit/s | conn/s | TTFB p50 µs | TTFB p99 µs |")
    print("|---|---|---|---|---|---|---|")
    for label, r in rows:
        ratio = statistics.median(r["one"]) / base_one
        print(f"| {label} | {fmt_cell(r['one'])} | {ratio:.2f} | {fmt_cell(r['eight'])} | {fmt_cell(r['cps'], 0)} "
              f"| {fmt_cell(r['p50'], 0)} | {fmt_cell(r['p99'], 0)} |")
    if not yard_rows:
        return
    tcp_p50 = next(statistics.median(r["p50"]) for label, r in rows if label.startswith("core, tcp tunnel, cipher off"))
    core_p50 = next(statistics.median(r["p50"]) for label, r in rows if label == "core, direct route")
    print()
    print(f"Core RSS at idle (tcp tunnel configured): {idle / 1024:.1f} MB, of which {idle_anon / 1024:.1f} MB "
          f"its own memory and the rest pages of shared libraries; per idle tunnelled connection with {args.hold} "
          f"held open: {per_conn:.1f} KiB. The tcp tunnel (cipher off) adds {tcp_p50 - base_p50:.0f} µs to the "
          f"median time to first byte of direct loopback, {tcp_p50 - core_p50:.0f} µs to that of the core's direct route.")

    print()
    print("Time to first byte beside tovan-bench-floor, a SOCKS5 front on one thread with blocking sockets that "
          "serves one connection at a time (the least a front can do), to the same target and the same test node; "
          "the four paths in turn in each run.\n")
    print("| path | TTFB p50 µs | TTFB p99 µs |")
    print("|---|---|---|")
    for label, r in yard_rows:
        print(f"| {label} | {fmt_cell(r['p50'], 0)} | {fmt_cell(r['p99'], 0)} |")
    yard = {label: statistics.median(r["p50"]) for label, r in yard_rows}
    print(f"\nHere the tcp tunnel adds {yard['core, tcp tunnel, cipher off'] - yard['core, direct route']:.0f} µs "
          f"to the core's direct route and {yard['floor front, tcp tunnel, cipher off'] - yard['floor front, direct']:.0f} µs "
          "to the floor front's direct path.")

    if lossy_rows:
        print()
        print("kcp and quic, cipher off, through our loopback UDP relay dropping the given share of the datagrams "
              "each way; bulk downloaded through the core's SOCKS5, split over the streams.\n")
        print("| path | loss | bulk size | 1 stream Mbit/s | 8 streams Mbit/s |")
        print("|---|---|---|---|---|")
        for label, loss, nbytes, r in lossy_rows:
            one, eight = (fmt_cell(r["one"], 0), fmt_cell(r["eight"], 0)) if r else ("failed", "failed")
            print(f"| {label} | {percent(loss)} | {size_text(nbytes)} | {one} | {eight} |")


if __name__ == "__main__":
    main()
