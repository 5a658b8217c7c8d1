#!/usr/bin/env python3
"""What an idle service costs the machine: `veltra-server --agent` and
`notify`, each serving with both channels up and its clients made, in the
soak's home network (router with miniupnpd, echo service, backend simulator,
a WireGuard server on wireguard-go; see bench/soak.py).

    sudo bench/agent_idle.py [--program agent|notify|both] [--peers 50]
                             [--settle 60] [--window 300] [--trace 60]

For each program, after the clients are made (orders from the simulator, the
first time) and `--settle` seconds of rest:

- CPU: user+system time of the process and of the programs it ran and waited
  for (/proc/PID/stat utime+stime+cutime+cstime) over `--window` seconds, as
  a share of one core;
- what one status cycle does: `--trace` seconds under strace (a separate
  window, strace slows what it watches): programs started, fsync calls and
  TCP connections, per 20-second status cycle;
- memory as the machine pays it: RSS, private dirty and anonymous memory
  (/proc/PID/smaps_rollup); PSS with the number of other processes sharing
  the Qt Core library (PSS depends on them); and per library its resident
  and private dirty kB (/proc/PID/smaps).

Prints figures only. Needs root; every process is stopped by its pid and
every namespace deleted, as the soak does.
"""

import argparse
import collections
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak as soakbench  # noqa: E402

STATUS_INTERVAL = 20.0


def smaps_rollup(pid):
    out = {}
    for line in soakbench.read(f"/proc/{pid}/smaps_rollup").splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            out[parts[0][:-1]] = int(parts[1])
    return out


def per_mapping(pid):
    """kB resident and private dirty per mapped file ("[anon]" for the rest)."""
    table = collections.defaultdict(lambda: [0, 0])
    name = None
    head = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")
    for line in soakbench.read(f"/proc/{pid}/smaps").splitlines():
        if head.match(line):
            parts = line.split(None, 5)
            name = parts[5].strip() if len(parts) > 5 else "[anon]"
            if not name.startswith("/"):
                name = "[anon]" if not name.startswith("[") or name in ("[heap]",) else name
        elif line.startswith("Rss:"):
            table[name][0] += int(line.split()[1])
        elif line.startswith("Private_Dirty:"):
            table[name][1] += int(line.split()[1])
    return table


def cpu_ticks(pid):
    fields = soakbench.read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    # utime stime cutime cstime are fields 14-17 of the line; here 12-15 after the name.
    return sum(int(x) for x in fields[11:15])


def sharing_processes(library="libQt6Core.so"):
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit() and library in soakbench.read(f"/proc/{entry}/maps"):
            count += 1
    return count


class Idle(soakbench.Soak):
    def write_config_yaml(self):
        path = os.path.join(self.dir, "config.yaml")
        with open(path, "w") as f:
            f.write(f"data_dir: {self.data}\n"
                    f"backend:\n  url: {self.url}\n  verify_ssl: false\n"
                    f"wireguard:\n  backend: native\n  interface: {self.iface}\n"
                    f"  server_conf: {os.path.join(self.data, self.iface + '.conf')}\n"
                    f"  configs_dir: {os.path.join(self.data, 'clients')}\n"
                    f"  endpoint_host: {soakbench.LAN_HOST}\n"
                    f"network:\n  ip_echo_services: [http://{soakbench.ROUTER_LAN}:{soakbench.PROBE_PORT}/eco]\n"
                    f"  probe_host: {soakbench.ROUTER_LAN}\n  probe_port: {soakbench.PROBE_PORT}\n")
        return path

    def start_program(self, program):
        if program == "agent":
            exe = os.path.join(self.dir, "veltra-server")  # reads the config.ini next to it
            soakbench.copy_program(os.path.join(self.build, "src", "veltra-server"), exe)
            return self.spawn("agent", [exe, "--agent", "--no-admin"])
        exe = os.path.join(self.dir, "notify")
        soakbench.copy_program(os.path.join(self.build, "src", "ostrel", "notify"), exe)
        return self.spawn("agent", [exe, "--config", self.write_config_yaml()])

    def make_clients(self, n):
        have = len(self.run(["wg", "show", self.iface, "peers"], check=False).stdout.split())
        if have >= n:
            return 0
        names = [f"idle{i}" for i in range(have, n)]
        self.control("POST", "received/clear")
        for name in names:
            self.control("POST", "orders", {"order": {"mode": "add", "name": name}})
        want = {("add-user-notify", name) for name in names}
        end = time.monotonic() + 300
        while time.monotonic() < end:
            got = self.control("GET", "received")
            acked = {(p["view"], p["fields"].get("name")) for p in got["form_posts"] if p.get("answer") == "OK"}
            if want <= acked:
                return len(names)
            self.idle(1)
        raise soakbench.SetupError(f"the clients were not all made: {len(want - acked)} missing")

    def trace(self, pid, seconds):
        out = os.path.join(self.dir, "trace.txt")
        p = subprocess.Popen(["strace", "-f", "-qq", "-e", "signal=none", "-e",
                              "trace=execve,fsync,fdatasync,connect", "-o", out, "-p", str(pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.idle(seconds)
        p.send_signal(signal.SIGINT)
        p.wait(30)
        programs, fsyncs, tcp = collections.Counter(), 0, collections.Counter()
        for line in soakbench.read(out).splitlines():
            m = re.search(r'execve\("[^"]*", \[(.*?)\]', line)
            if m:
                argv = re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(1))
                programs[" ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(argv[:4]))] += 1
            elif re.search(r"\b(fsync|fdatasync)\(", line):
                fsyncs += 1
            elif "connect(" in line and "AF_INET" in line:
                m = re.search(r'sin6?_port=htons\((\d+)\).*?inet_(?:addr|pton)\((?:AF_INET6, )?"([^"]+)"', line)
                tcp[f"{m.group(2)}:{m.group(1)}" if m else "?"] += 1
        return programs, fsyncs, tcp

    def measure(self, program, args):
        log = soakbench.log
        self.start_program(program)
        self.start = time.monotonic()
        first = self.wait_channels(self.start, timeout=120)
        if None in first.values():
            raise soakbench.SetupError(f"{program} never connected both channels")
        made = self.make_clients(args.peers)
        log(f"{program}: pid {self.agent_pid()} serving; {made} clients made; resting {args.settle:.0f} s")
        self.idle(args.settle)
        pid = self.agent_pid()
        t0, c0 = time.monotonic(), cpu_ticks(pid)
        self.idle(args.window)
        t1, c1 = time.monotonic(), cpu_ticks(pid)
        hz = os.sysconf("SC_CLK_TCK")
        cpu = (c1 - c0) / hz / (t1 - t0) * 100
        mem = smaps_rollup(pid)
        libs = per_mapping(pid)
        sharing = sharing_processes() - 1
        programs, fsyncs, tcp = self.trace(pid, args.trace) if args.trace > 0 else ({}, 0, 0)
        cycles = max(args.trace / STATUS_INTERVAL, 1e-9)
        self.stop("agent", wait=45)

        print(f"\n== {program} ({args.peers} clients, both channels up)")
        print(f"CPU over {t1 - t0:.0f} s, process and the programs it ran: {(c1 - c0) / hz:.2f} s "
              f"= {cpu:.3f} % of a core")
        if args.trace > 0:
            print(f"per status cycle (strace, {args.trace:.0f} s): {sum(programs.values()) / cycles:.1f} programs, "
                  f"{fsyncs / cycles:.1f} fsync, {sum(tcp.values()) / cycles:.1f} connect() to IPv4/IPv6 "
                  "(TCP, and UDP sockets aimed at a host)")
            for argv, n in programs.most_common():
                print(f"  {n:>4}  {argv}")
            for where, n in tcp.most_common():
                print(f"  {n:>4}  connect {where}")
        print(f"RSS {mem.get('Rss', 0)} kB, private dirty {mem.get('Private_Dirty', 0)} kB, "
              f"anonymous {mem.get('Anonymous', 0)} kB; PSS {mem.get('Pss', 0)} kB "
              f"({sharing} other processes map Qt Core)")
        files = {k: v for k, v in libs.items() if k.startswith("/")}
        print(f"mapped files: {len(files)}")
        print(f"  {'RSS kB':>7} {'priv dirty kB':>13}  file")
        for name, (rss, dirty) in sorted(libs.items(), key=lambda kv: -kv[1][0]):
            print(f"  {rss:>7} {dirty:>13}  {name}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", choices=("agent", "notify", "both"), default="both")
    ap.add_argument("--peers", type=int, default=50, help="clients the server has (default 50)")
    ap.add_argument("--settle", type=float, default=60, help="seconds of rest before measuring (default 60)")
    ap.add_argument("--window", type=float, default=300, help="seconds of CPU measurement (default 300)")
    ap.add_argument("--trace", type=float, default=60, help="seconds under strace, 0 = none (default 60)")
    ap.add_argument("--build-dir", default="build")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("agent_idle: needs root (network namespaces)", file=sys.stderr)
        return 2
    # What the soak's set-up reads.
    args.upnp_interval, args.keep, args.sample = 120, None, 5
    idle = Idle(args)
    code = 0
    try:
        idle.setup()
        for program in (["agent", "notify"] if args.program == "both" else [args.program]):
            idle.measure(program, args)
    except (soakbench.SetupError, soakbench.AgentDied, OSError) as e:
        print(f"agent_idle: {type(e).__name__} {e}", file=sys.stderr)
        print(soakbench.read(os.path.join(idle.dir, "agent.log"))[-3000:], file=sys.stderr)
        code = 2
    except KeyboardInterrupt:
        code = 130
    finally:
        soakbench.cleanup(idle)
    return code


if __name__ == "__main__":
    sys.exit(main())
