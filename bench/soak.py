#!/usr/bin/env python3
"""Soak run: the background agent (`veltra-server --agent`) serving for a long
time against the backend simulator while things go wrong around it.

    sudo bench/soak.py [--duration 3600] [--period 300] [--build-dir build]

Everything lives in network namespaces this run makes (names carry its pid,
so it can run beside other namespace users): a home router running miniupnpd,
an upstream namespace on its WAN side, and a LAN host where the agent, its
WireGuard server (wireguard-go) and the simulator (on the LAN host's loopback)
run. Every `--period` seconds one cycle:

  1. a burst of orders (`--burst`, default 200): half `add`, then `delete` of
     the same clients, queued at once; every order the simulator sent must be
     acknowledged by its notice (add-user-notify / remove-user-notify), and
     the WireGuard server must end the burst without peers;
  2. the backend goes away: the simulator is stopped by its pid, stays away
     `--outage` seconds and comes back on the same port with its saved state;
     both channels must be back within the reconnection delay plus connect;
  3. the backend closes one channel with 4003 (status and commands in turn):
     the agent must not retire and the channel must be back as quickly;
  4. with `--pause`, the backend also freezes (SIGSTOP, then SIGCONT by its
     pid) without closing anything: only the keep-alive can notice, and
     both channels must be back as quickly once it answers again;
  5. the router disappears: miniupnpd is stopped by its pid for
     `--router-outage` seconds and started again without its leases; the
     agent must map its port again within its renewal interval.

The resident and private dirty memory of the agent are sampled from /proc
every `--sample` seconds. The first cycle is the warm-up; growth is the
private dirty memory of the quiet end of the last cycle against that of the
first, and the slope per hour is fitted through the quiet ends of the cycles
after the first. At the end a table is
printed; the exit status is 1 when a goal is missed (private dirty growth under
`--rss-goal-kb`, no order lost, every reconnection within the delay plus
`--connect-allowance`), 2 when the run could not be set up.

Needs root (namespaces, WireGuard, firewall) and wireguard-go, wg, miniupnpd,
nft and ip. Every process the run starts is stopped by its pid and every
namespace it made is deleted, whatever ends it.
"""

import argparse
import ctypes
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

EMAIL = "soak@example.com"
PASSWORD = "soak-password"
DEVICE = "soak-device"
SIM_PORT = 18080          # on the LAN host's own loopback: no other user
WG_PORT = 51820
PROBE_PORT = 8099
ROUTER_EXT_IP = "11.22.33.44"  # a configuration string for miniupnpd only; never assigned nor contacted
LAN_HOST = "10.253.1.2"
ROUTER_LAN = "10.253.1.1"
RECONNECT_DELAY = 5.0     # the agent's wait between connection attempts
CLONE_NEWNET = 0x40000000
# A public-address echo service as the real ones answer: JSON {"ip": ...} when
# asked for "?format=json", the bare address otherwise.
ECHO_SERVER = r"""
import http.server, json, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (json.dumps({"ip": sys.argv[3]}) if "format=json" in self.path else sys.argv[3] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Echo).serve_forever()
"""


def log(message):
    print(time.strftime("%H:%M:%S ") + message, flush=True)


class SetupError(Exception):
    pass


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        tag = os.getpid() % 100000
        self.ns_inet = f"vsoak{tag}-i"
        self.ns_rtr = f"vsoak{tag}-r"
        self.ns_lan = f"vsoak{tag}-l"
        self.wan_if, self.lan_if = f"vsk{tag}w", f"vsk{tag}l"
        self.iface = f"wgsk{tag}"
        self.namespaces = []
        self.procs = {}            # name -> Popen
        self.dir = tempfile.mkdtemp(prefix="veltra-soak-")
        os.chmod(self.dir, 0o700)
        self.data = os.path.join(self.dir, "data")
        self.url = f"http://127.0.0.1:{SIM_PORT}"
        self.samples = []          # (seconds since start, rss kB, private dirty kB)
        self.cycles = []
        self.failures = []
        self.router_pending = None  # (cycle, restart time) while the mapping is not back
        self.start = None

    # ------------------------------------------------------------ processes

    def run(self, argv, ns=None, check=True, input=None):
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        r = subprocess.run(argv, input=input, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise SetupError(f"{' '.join(argv)}: {r.stderr.strip() or r.stdout.strip()}")
        return r

    def spawn(self, name, argv, ns=None, env=None):
        """Starts a program (in a namespace: `ip netns exec` executes it in place, so the pid is the program's)."""
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        out = open(os.path.join(self.dir, name + ".out"), "ab")
        err = open(os.path.join(self.dir, name + ".log"), "ab")
        p = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=env)
        out.close()
        err.close()
        self.procs[name] = p
        return p

    def stop(self, name, wait=30):
        p = self.procs.pop(name, None)
        if p is None:
            return
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    # ------------------------------------------------------------ topology

    def add_ns(self, name):
        self.run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        self.run(["ip", "-n", name, "link", "set", "lo", "up"])

    def link(self, ns_a, if_a, addr_a, ns_b, if_b, addr_b):
        self.run(["ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b])
        for ns, ifname, addr in ((ns_a, if_a, addr_a), (ns_b, if_b, addr_b)):
            self.run(["ip", "-n", ns, "addr", "add", addr, "dev", ifname])
            self.run(["ip", "-n", ns, "link", "set", ifname, "up"])

    def enter_lan(self):
        """Moves this (single-threaded) driver onto the LAN host, where the simulator's loopback is."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.ns_lan}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise SetupError("setns: " + os.strerror(ctypes.get_errno()))
        finally:
            os.close(fd)

    def setup(self):
        for ns in (self.ns_inet, self.ns_rtr, self.ns_lan):
            self.add_ns(ns)
        self.link(self.ns_rtr, self.wan_if, "10.252.0.1/24", self.ns_inet, self.wan_if + "x", "10.252.0.2/24")
        self.link(self.ns_rtr, self.lan_if, ROUTER_LAN + "/24", self.ns_lan, self.lan_if + "x", LAN_HOST + "/24")
        self.run(["ip", "-n", self.ns_lan, "route", "add", "default", "via", ROUTER_LAN])
        # The chains miniupnpd fills; without them every mapping fails with 501.
        self.run(["nft", "-f", "-"], ns=self.ns_rtr, input=(
            "table inet filter {\n"
            "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
            "  chain miniupnpd { }\n"
            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
            "  chain prerouting_miniupnpd { }\n"
            "  chain postrouting_miniupnpd { }\n"
            "}\n"))
        # The public-address echo and the connectivity probe, on the router's LAN side.
        self.spawn("echo", [sys.executable, "-c", ECHO_SERVER, ROUTER_LAN, str(PROBE_PORT), ROUTER_EXT_IP],
                   ns=self.ns_rtr)
        with open(os.path.join(self.dir, "miniupnpd.conf"), "w") as f:
            # No lease file: a router that comes back knows no mapping from before.
            f.write(f"ext_ifname={self.wan_if}\next_ip={ROUTER_EXT_IP}\nlistening_ip={self.lan_if}\n"
                    "enable_upnp=yes\nenable_natpmp=no\nsecure_mode=yes\nmin_lifetime=120\n"
                    "uuid=5a0c3f2e-9d41-4b7a-8e21-0c6f4d9a7b13\n"
                    "allow 1024-65535 10.253.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n")
        self.start_router()

        # The WireGuard server the agent's peer backend manages, on wireguard-go.
        os.makedirs(self.data, mode=0o700)
        key = self.run(["wg", "genkey"]).stdout.strip()
        conf = os.path.join(self.data, self.iface + ".conf")
        with open(conf, "w") as f:
            f.write(f"[Interface]\nPrivateKey = {key}\nAddress = 10.230.0.1/24\nListenPort = {WG_PORT}\n")
        os.chmod(conf, 0o600)
        self.spawn("wireguard-go", ["wireguard-go", "-f", self.iface], ns=self.ns_lan)
        sock = f"/var/run/wireguard/{self.iface}.sock"
        if not wait_until(lambda: os.path.exists(sock), 20):
            raise SetupError("wireguard-go did not make " + self.iface)
        self.run(["wg", "set", self.iface, "private-key", "/dev/stdin", "listen-port", str(WG_PORT)],
                 ns=self.ns_lan, input=key + "\n")
        self.run(["ip", "-n", self.ns_lan, "addr", "add", "10.230.0.1/24", "dev", self.iface])
        self.run(["ip", "-n", self.ns_lan, "link", "set", self.iface, "up"])

        self.enter_lan()
        with open(os.path.join(self.dir, "key"), "w") as f:
            f.write(os.urandom(24).hex() + "\n")
        self.start_sim()
        self.control("POST", "accounts", {"email": EMAIL, "password": PASSWORD, "vpn_name": "Soak"})
        with open(os.path.join(self.data, "device_id"), "w") as f:
            f.write(DEVICE)
        token = http("POST", self.url + "/api/login/", {"username": EMAIL, "password": PASSWORD},
                     {"X-Service": "Veltra"})["token"]
        ready = http("POST", self.url + "/api/veltra/device/register/",
                     {"device_id": DEVICE, "device_name": "soak", "platform": "Linux", "agent_version": "soak",
                      "listen_port": WG_PORT, "server_public_key": None, "replace": False},
                     {"X-Service": "Veltra", "Authorization": "Bearer " + token, "X-Device-Id": DEVICE})
        if ready.get("state") != "ready":
            raise SetupError("the simulator did not register the device: " + json.dumps(ready))
        with open(os.path.join(self.data, "agent.yaml"), "w") as f:
            f.write(f"device_token: {ready['device_token']}\nemail: {ready['email']}\nws_token: {ready['ws_token']}\n"
                    f"vpn_name: {json.dumps(ready.get('vpn_name'))}\nvpn_port: {json.dumps(ready.get('vpn_port'))}\n")
        os.chmod(os.path.join(self.data, "agent.yaml"), 0o600)
        # The router ports, as linking the machine leaves them (JSON is YAML).
        with open(os.path.join(self.data, "UPNP_conf.yaml"), "w") as f:
            json.dump(ready["upnp_config"], f, indent=1)
        with open(os.path.join(self.dir, "config.ini"), "w") as f:
            f.write(f"[backend]\nbase_url = {self.url}\n"
                    f"[agent]\ndata_dir = {self.data}\nupnp_interval = {self.args.upnp_interval}\n"
                    f"[wireguard]\ninterface_name = {self.iface}\nlisten_port = {WG_PORT}\n"
                    f"endpoint_host = {LAN_HOST}\nclient_dns = \n"
                    f"[network]\nip_echo_services = http://{ROUTER_LAN}:{PROBE_PORT}/eco\n"
                    f"probe_host = {ROUTER_LAN}\nprobe_port = {PROBE_PORT}\n")

    # ------------------------------------------------------------ the parts

    def start_router(self):
        self.spawn("miniupnpd", ["miniupnpd", "-d", "-f", os.path.join(self.dir, "miniupnpd.conf"),
                                 "-P", os.path.join(self.dir, "miniupnpd.pid")], ns=self.ns_rtr)

    def mapped(self):
        """Whether the router forwards the WireGuard port to the LAN host now."""
        r = self.run(["nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"], ns=self.ns_rtr, check=False)
        return f"dport {WG_PORT}" in r.stdout and LAN_HOST in r.stdout

    def start_sim(self):
        # A copy, so that a rebuild during a long run cannot swap the program under it.
        sim = os.path.join(self.dir, "veltra-backend-sim")
        if not os.path.exists(sim):
            shutil.copy(os.path.join(self.build, "tools", "backend_sim", "veltra-backend-sim"), sim)
        out = os.path.join(self.dir, "sim.out")
        if os.path.exists(out):
            os.remove(out)
        self.spawn("sim", [sim, "--port", str(SIM_PORT), "--key-file", os.path.join(self.dir, "key"),
                           "--state", os.path.join(self.dir, "sim.json")])
        if not wait_until(lambda: "listening on" in read(out) or self.procs["sim"].poll() is not None, 30) \
                or self.procs["sim"].poll() is not None:
            raise SetupError("the simulator did not start: " + read(os.path.join(self.dir, "sim.log"))[-2000:])
        return time.monotonic()

    def control(self, method, path, body=None):
        return http(method, f"{self.url}/__sim/{path}", body)

    def channels(self):
        """Kinds of the live, ready channels ("status" is ready once open; "commands" once "agent ready" came)."""
        try:
            live = self.control("GET", "channels")
        except (OSError, ValueError):
            return set()
        return {c["channel"] for c in live if c["channel"] == "status" or c.get("ready")}

    def wait_channels(self, since, kinds=("status", "commands"), timeout=90):
        """Seconds from `since` until each channel kind is live again (None: not within the timeout)."""
        back = {}
        end = time.monotonic() + timeout
        while len(back) < len(kinds) and time.monotonic() < end:
            live = self.channels()
            for k in kinds:
                if k in live and k not in back:
                    back[k] = time.monotonic() - since
            self.tick()
            time.sleep(0.1)
        return {k: back.get(k) for k in kinds}

    def agent_pid(self):
        p = self.procs.get("agent")
        return p.pid if p and p.poll() is None else None

    def tick(self):
        """Samples memory every --sample seconds and notices the router mapping coming back."""
        now = time.monotonic()
        if self.procs.get("agent") is None or self.procs["agent"].poll() is not None:
            raise AgentDied()
        if not self.samples or now - self.start - self.samples[-1][0] >= self.args.sample:
            rss, dirty = memory_kb(self.agent_pid())
            if rss is not None:
                self.samples.append((now - self.start, rss, dirty))
        if self.router_pending and now - self.router_pending[2] >= 1:
            cycle, since, _ = self.router_pending
            if self.mapped():
                cycle["router"] = now - since
                self.router_pending = None
            else:
                self.router_pending = (cycle, since, now)

    def idle(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.tick()
            time.sleep(min(0.5, max(0, end - time.monotonic())))

    # ------------------------------------------------------------ events

    def burst(self, n, cycle):
        adds = [f"s{cycle['n']}c{i}" for i in range(n // 2)]
        orders = [{"mode": "add", "name": name} for name in adds] + \
                 [{"mode": "delete", "name": name} for name in adds]
        orders += [{"mode": "add", "name": f"s{cycle['n']}x"}] * (n - len(orders))  # an odd count
        self.control("POST", "received/clear")
        t0 = time.monotonic()
        for order in orders:
            self.control("POST", "orders", {"order": order})
        want = {("add-user-notify" if o["mode"] == "add" else "remove-user-notify", o["name"]) for o in orders}
        acked, sent = set(), 0
        end = t0 + self.args.burst_timeout
        while time.monotonic() < end:
            got = self.control("GET", "received")
            sent = len(got["orders_sent"])
            acked = {(p["view"], p["fields"].get("name")) for p in got["form_posts"] if p.get("answer") == "OK"}
            if want <= acked:
                break
            self.idle(2)
        cycle["sent"] = sent
        cycle["queued"] = len(orders)
        cycle["lost"] = len(want - acked)
        cycle["burst_s"] = time.monotonic() - t0
        peers = self.run(["wg", "show", self.iface, "peers"], check=False).stdout.split()
        cycle["peers_left"] = len(peers) - (1 if n % 2 else 0)
        self.control("POST", "received/clear")

    def backend_outage(self, cycle):
        self.stop("sim")
        self.idle(self.args.outage)
        back = self.start_sim()
        cycle["backend"] = self.wait_channels(back)

    def close_4003(self, cycle):
        kind = "status" if cycle["n"] % 2 else "commands"
        if not wait_until(lambda: kind in self.channels(), 30):
            cycle["close"] = {kind: None}
            return
        # One channel at a time: a single 4003 followed by a reconnection must not retire the machine.
        t0 = time.monotonic()
        self.control("POST", "close", {"code": 4003, "channel": kind})
        # Wait for the close to land before looking for the channel again.
        wait_until(lambda: kind not in self.channels(), 5)
        cycle["close"] = self.wait_channels(t0, (kind,))

    def backend_pause(self, cycle):
        """The backend stops answering without closing anything (SIGSTOP): only the keep-alive finds out."""
        self.control("POST", "received/clear")
        sim = self.procs["sim"]
        sim.send_signal(signal.SIGSTOP)
        try:
            self.idle(self.args.pause)
        finally:
            sim.send_signal(signal.SIGCONT)
        t0 = time.monotonic()
        back = {}
        end = t0 + 90
        while len(back) < 2 and time.monotonic() < end:
            try:
                events = self.control("GET", "received")["channel_events"]
            except (OSError, ValueError):
                events = []
            live = self.channels()
            for e in events:
                k = e.get("channel")
                if e.get("event") == "open" and k in live and k not in back:
                    back[k] = time.monotonic() - t0
            self.tick()
            time.sleep(0.2)
        cycle["pause"] = {k: back.get(k) for k in ("status", "commands")}

    def router_outage(self, cycle):
        if self.router_pending:  # the previous cycle's mapping never came back
            self.router_pending[0]["router"] = None
            self.router_pending = None
        self.stop("miniupnpd")
        # A router that restarts has forgotten its mappings; miniupnpd leaves its rules behind when stopped.
        for chain in ("miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"):
            self.run(["nft", "flush", "chain", "inet", "filter", chain], ns=self.ns_rtr, check=False)
        self.idle(self.args.router_outage)
        self.start_router()
        now = time.monotonic()
        self.router_pending = (cycle, now, now)

    # ------------------------------------------------------------ the run

    def main(self):
        # The agent reads the config.ini next to its executable.
        exe = os.path.join(self.dir, "veltra-server")
        copy_program(os.path.join(self.build, "src", "veltra-server"), exe)
        self.spawn("agent", [exe, "--agent", "--no-admin"])
        self.start = time.monotonic()
        first = self.wait_channels(self.start, timeout=120)
        if None in first.values():
            raise SetupError("the agent never connected both channels")
        if not wait_until(lambda: self.mapped(), 60):
            raise SetupError("the agent never mapped its port on the router")
        self.samples.clear()  # from the first sample of a serving agent, not of a program still loading
        log(f"agent pid {self.agent_pid()} serving after {max(first.values()):.1f} s; "
            f"cycles of {self.args.period} s for {self.args.duration} s")
        base = time.monotonic() - self.start
        for n in range(1, max(1, int(self.args.duration // self.args.period)) + 1):
            cycle = {"n": n, "t0": base + (n - 1) * self.args.period}
            self.idle(cycle["t0"] - (time.monotonic() - self.start))
            self.cycles.append(cycle)
            self.burst(self.args.burst, cycle)
            log(f"cycle {n}: burst {cycle['queued']} orders, {cycle['sent']} sent, {cycle['lost']} lost, "
                f"{cycle['burst_s']:.1f} s")
            self.backend_outage(cycle)
            log(f"cycle {n}: backend back, channels after {fmt_map(cycle['backend'])}")
            self.close_4003(cycle)
            log(f"cycle {n}: 4003 close, back after {fmt_map(cycle['close'])}")
            if self.args.pause:
                self.backend_pause(cycle)
                log(f"cycle {n}: backend resumed after a {self.args.pause:.0f} s pause, "
                    f"channels after {fmt_map(cycle['pause'])}")
            self.router_outage(cycle)
            log(f"cycle {n}: router restarted")
            rest = cycle["t0"] + self.args.period - (time.monotonic() - self.start)
            self.idle(rest)
            cycle["t1"] = time.monotonic() - self.start
            log(f"cycle {n}: router mapping back after {fmt(cycle.get('router', None))} s; "
                f"rss {self.samples[-1][1] if self.samples else '?'} kB, "
                f"private dirty {self.samples[-1][2] if self.samples else '?'} kB")
        if self.router_pending:
            self.router_pending[0]["router"] = None


class AgentDied(Exception):
    pass


# ---------------------------------------------------------------- helpers

def copy_program(src, dst):
    """A copy written to disk before it runs: pages of a file not yet written
    back count as the process's private dirty memory."""
    shutil.copy(src, dst)
    with open(dst, "rb+") as f:
        os.fsync(f.fileno())


def wait_until(cond, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def http(method, url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json",
                                                                       **(headers or {})})
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read()
    return json.loads(text) if text else {}


def memory_kb(pid):
    """Resident and private dirty kB (what the process alone makes the machine keep)."""
    if pid is None:
        return None, None
    values = {}
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("Rss:", "Private_Dirty:"):
            values[parts[0]] = int(parts[1])
    return values.get("Rss:"), values.get("Private_Dirty:")


def slope_per_hour(points):
    """Least-squares slope of (seconds, kB) points, in kB per hour."""
    if len(points) < 2:
        return None
    n = len(points)
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    var = sum((t - mt) ** 2 for t, _ in points)
    return None if var == 0 else sum((t - mt) * (v - mv) for t, v in points) / var * 3600


def fmt(v):
    return "-" if v is None else f"{v:.1f}"


def fmt_map(m):
    return ", ".join(f"{k} {fmt(v)} s" for k, v in m.items())


def quiet_rss(soak, cycle, column=1):
    """Median memory (column 1: RSS, 2: private dirty) over the quiet end of a cycle (its last third)."""
    lo = cycle["t1"] - (cycle["t1"] - cycle["t0"]) / 3
    values = [s[column] for s in soak.samples if lo <= s[0] <= cycle["t1"] and s[column] is not None]
    return statistics.median(values) if values else None


def report(soak, args):
    limit = RECONNECT_DELAY + args.connect_allowance
    done = [c for c in soak.cycles if "t1" in c]
    print()
    print(f"{'cycle':>5} {'orders':>7} {'sent':>5} {'lost':>5} {'burst s':>8} {'peers':>6} "
          f"{'backend s':>10} {'4003 s':>7} {'pause s':>8} {'router s':>9} {'rss kB':>8} {'pdirty':>8}")
    worst_backend = worst_close = worst_pause = 0.0
    lost = 0
    problems = []
    for c in soak.cycles:
        b = c.get("backend", {})
        cl = c.get("close", {})
        bmax = max((v for v in b.values() if v is not None), default=None)
        cmax = max((v for v in cl.values() if v is not None), default=None)
        pmax = max((v for v in c.get("pause", {}).values() if v is not None), default=None)
        rss = quiet_rss(soak, c) if "t1" in c else None
        dirty = quiet_rss(soak, c, 2) if "t1" in c else None
        print(f"{c['n']:>5} {c.get('queued', 0):>7} {c.get('sent', 0):>5} {c.get('lost', 0):>5} "
              f"{fmt(c.get('burst_s')):>8} {c.get('peers_left', '-'):>6} {fmt(bmax):>10} {fmt(cmax):>7} {fmt(pmax):>8} "
              f"{fmt(c.get('router')):>9} {('-' if rss is None else int(rss)):>8} {('-' if dirty is None else int(dirty)):>8}")
        lost += c.get("lost", 0) + max(0, c.get("queued", 0) - c.get("sent", 0))
        if c.get("peers_left", 0):
            problems.append(f"cycle {c['n']}: {c['peers_left']} peers left after the burst")
        for what, m in (("backend", b), ("4003", cl), ("pause", c.get("pause", {}))):
            for k, v in m.items():
                if v is None:
                    problems.append(f"cycle {c['n']}: {k} channel never back after the {what} event")
                elif v > limit:
                    problems.append(f"cycle {c['n']}: {k} channel back after {v:.1f} s ({what})")
        if bmax is not None:
            worst_backend = max(worst_backend, bmax)
        if cmax is not None:
            worst_close = max(worst_close, cmax)
        if pmax is not None:
            worst_pause = max(worst_pause, pmax)
        if "router" in c and c["router"] is None:
            problems.append(f"cycle {c['n']}: router mapping not back before the next router outage")
        elif c.get("router") is not None and c["router"] > args.upnp_interval + 15:
            problems.append(f"cycle {c['n']}: router mapping back after {c['router']:.0f} s")
    growth = None
    if len(done) >= 2:
        a, b = quiet_rss(soak, done[0], 2), quiet_rss(soak, done[-1], 2)
        if a is not None and b is not None:
            growth = b - a
    warm = done[0]["t1"] if done else 0
    rss_all = [s[1] for s in soak.samples if s[0] >= warm]
    dirty_all = [s[2] for s in soak.samples if s[0] >= warm and s[2] is not None]
    print()
    print(f"run: {len(done)} cycles of {args.period} s, {len(soak.samples)} memory samples; "
          f"rss after warm-up min {min(rss_all, default=0)} kB, max {max(rss_all, default=0)} kB; "
          f"private dirty min {min(dirty_all, default=0)} kB, max {max(dirty_all, default=0)} kB")
    # The slope through the quiet ends of the cycles after the first: what the
    # agent keeps once the events are over.
    quiet = [(c["t1"], quiet_rss(soak, c, 2), quiet_rss(soak, c)) for c in done[1:]]
    dslope = slope_per_hour([(t, d) for t, d, _ in quiet if d is not None])
    rslope = slope_per_hour([(t, r) for t, _, r in quiet if r is not None])
    print("slope after the first cycle (quiet ends of the cycles): "
          + ("n/a (needs 3 cycles)" if dslope is None else
             f"private dirty {dslope:+.0f} kB/h, rss {rslope:+.0f} kB/h"))
    ok_mem = growth is not None and growth < args.rss_goal_kb
    print(f"private dirty growth after warm-up: {'n/a (needs 2 cycles)' if growth is None else f'{growth:+.0f} kB'} "
          f"(goal < {args.rss_goal_kb} kB) {'ok' if ok_mem else 'MISSED'}")
    print(f"orders lost: {lost} of {sum(c.get('queued', 0) for c in soak.cycles)} (goal 0) {'ok' if lost == 0 else 'MISSED'}")
    ok_rec = not any("channel" in p for p in problems)
    print(f"reconnection: worst {worst_backend:.1f} s after the backend came back, {worst_close:.1f} s after a 4003 "
          f"close{f', {worst_pause:.1f} s after a pause' if args.pause else ''} (goal <= {limit:.0f} s: {RECONNECT_DELAY:.0f} s delay + {args.connect_allowance:.0f} s connect) "
          f"{'ok' if ok_rec else 'MISSED'}")
    routers = [c["router"] for c in soak.cycles if c.get("router") is not None]
    print(f"router mapping restored: worst {max(routers, default=0):.0f} s after miniupnpd came back "
          f"(renewal every {args.upnp_interval} s)")
    problems += soak.failures
    for p in problems:
        print("  " + p)
    return 0 if ok_mem and lost == 0 and not problems else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--duration", type=float, default=3600, help="seconds (default 3600)")
    ap.add_argument("--period", type=float, default=300, help="seconds per cycle of events (default 300)")
    ap.add_argument("--burst", type=int, default=200, help="orders per burst (default 200)")
    ap.add_argument("--burst-timeout", type=float, default=240, help="seconds for a burst to be acknowledged")
    ap.add_argument("--outage", type=float, default=20, help="seconds the backend stays away (default 20)")
    ap.add_argument("--pause", type=float, default=0,
                    help="seconds the backend is also frozen (SIGSTOP) each cycle, 0 = never (default 0); "
                         "over 80 s the agent's keep-alive must notice")
    ap.add_argument("--router-outage", type=float, default=20, help="seconds the router stays away (default 20)")
    ap.add_argument("--upnp-interval", type=int, default=120, help="the agent's UPnP renewal period (default 120)")
    ap.add_argument("--sample", type=float, default=5, help="seconds between memory samples (default 5)")
    ap.add_argument("--rss-goal-kb", type=float, default=1024,
                    help="allowed growth of private dirty memory after the first cycle (default 1024 kB)")
    ap.add_argument("--connect-allowance", type=float, default=2, help="seconds allowed to connect after the delay")
    ap.add_argument("--build-dir", default="build", help="the build directory (default build)")
    ap.add_argument("--keep", metavar="DIR", help="copy the logs of the run into DIR")
    args = ap.parse_args()

    if os.geteuid() != 0:
        print("soak: needs root (network namespaces, a WireGuard server on wireguard-go, miniupnpd); not run",
              file=sys.stderr)
        return 2
    missing = [p for p in ("ip", "nft", "wg", "wireguard-go", "miniupnpd") if not shutil.which(p)]
    if missing:
        print("soak: missing " + ", ".join(missing) + " (scripts/install-deps.sh installs them)", file=sys.stderr)
        return 2
    for exe in ("src/veltra-server", "tools/backend_sim/veltra-backend-sim"):
        if not os.access(os.path.join(args.build_dir, exe), os.X_OK):
            print(f"soak: {exe} is not built in {args.build_dir}", file=sys.stderr)
            return 2

    soak = Soak(args)
    def on_term(*_):
        raise KeyboardInterrupt()
    signal.signal(signal.SIGTERM, on_term)
    code = 2
    try:
        soak.setup()
        soak.main()
        code = report(soak, args)
    except AgentDied:
        print("soak: the agent ended during the run:\n" + read(os.path.join(soak.dir, "agent.log"))[-3000:],
              file=sys.stderr)
        for f in os.listdir(soak.data):
            if f.endswith(".log"):
                print(read(os.path.join(soak.data, f))[-3000:], file=sys.stderr)
        report(soak, args)
        code = 1
    except (SetupError, urllib.error.URLError, OSError) as e:
        print(f"soak: {e}", file=sys.stderr)
        code = 2
        if soak.cycles:
            print("soak: the run broke off; partial figures:", file=sys.stderr)
            report(soak, args)
    except KeyboardInterrupt:
        print("soak: interrupted; partial figures:", file=sys.stderr)
        report(soak, args)
        code = 130
    finally:
        cleanup(soak)
    return code


def cleanup(soak):
    # The agent first (it may still be talking to the others), then the rest, each by its pid.
    for name in ["agent", "sim", "miniupnpd", "echo"]:
        soak.stop(name, wait=45)
    if "wireguard-go" in soak.procs:
        # wireguard-go ends by itself a moment after its interface goes.
        soak.run(["ip", "-n", soak.ns_lan, "link", "del", soak.iface], check=False)
        soak.stop("wireguard-go", wait=10)
    for name in list(soak.procs):
        soak.stop(name)
    for ns in reversed(soak.namespaces):
        soak.run(["ip", "netns", "del", ns], check=False)
    if soak.args.keep:
        os.makedirs(soak.args.keep, exist_ok=True)
        for f in os.listdir(soak.dir):
            if f.endswith((".log", ".out")) or f in ("sim.json",):
                shutil.copy(os.path.join(soak.dir, f), soak.args.keep)
        with open(os.path.join(soak.args.keep, "rss.csv"), "w") as out:
            out.write("seconds,rss_kb,private_dirty_kb\n" + "".join(f"{t:.1f},{kb},{d}\n" for t, kb, d in soak.samples))
        for f in os.listdir(soak.data) if os.path.isdir(soak.data) else []:
            if f.endswith(".log"):
                shutil.copy(os.path.join(soak.data, f), soak.args.keep)
    shutil.rmtree(soak.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
