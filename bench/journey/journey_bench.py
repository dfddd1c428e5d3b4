#!/usr/bin/python3
"""What the user waits for: the window's Connect pressed on a real X display,
against a bare `openvpn` started by hand on the same configuration, server
and credential path (the management socket), alternating in one run.

Runs inside the demo's world (bench/journey/run.sh starts it). The window and
marevod run with MAREVO_TRACE set: each writes a line with a monotonic time
stamp for the press, its status texts and the steps of a connect. The tunnel
address is seen on a netlink socket (RTM_NEWADDR / RTM_DELADDR) as the kernel
tells it; nothing is polled.

  journey_bench.py [--rounds N] [--server hk1] [--protos udp,tcp] [--launches N]

With --launches, the first log-in ticks "log in automatically" and, after the
connect rounds, the window is started that many times more: from the launch
to the main window, its server list, the latency test's start and the
latencies shown; beside the log-in's own round trip to the back end, asked
directly, and the latency run's own length (which has a minimum of 5 s).
"""
import argparse
import re
import signal
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tools", "demo"))
from journey import Atspi, Journey, StepFailed  # noqa: E402

DEVICE = "marevo0"
RTMGRP_IPV4_IFADDR = 0x10
RTM_NEWADDR, RTM_DELADDR = 20, 21
IFA_LABEL = 3
# The window's steps from a launch to a usable window, in their order.
LAUNCH_STEPS = ("main window shown", "server list filled", "latency test started", "web panes made",
                "main window painted", "latencies shown")


class Stamped:
    """Events with their times, as they come, and waits for them."""

    def __init__(self):
        self.cv = threading.Condition()
        self.events = []  # (time, kind)

    def add(self, t, kind):
        with self.cv:
            self.events.append((t, kind))
            self.cv.notify_all()

    def wait(self, kind, since, timeout=30):
        """The time of the first event of that kind after `since`."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, k in self.events:
                    if k == kind and t >= since:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)


def trace_line(line):
    """(time, step) of a `marevo-trace <seconds> <step>` line, else None."""
    if not line.startswith("marevo-trace "):
        return None
    _, stamp, what = line.split(" ", 2)
    return float(stamp), what


class AddressWatch(Stamped):
    """The kernel's address events of the tunnel device ("new", "del"),
    stamped as they arrive."""

    def __init__(self):
        super().__init__()
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
        self.sock.bind((0, RTMGRP_IPV4_IFADDR))
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            data = self.sock.recv(65536)
            now = time.monotonic()
            at = 0
            while at + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if length < 16:
                    break
                if kind in (RTM_NEWADDR, RTM_DELADDR):
                    if self._label(data[at + 16 + 8:at + length]) == DEVICE:
                        self.add(now, "new" if kind == RTM_NEWADDR else "del")
                at += (length + 3) & ~3

    @staticmethod
    def _label(data):
        at = 0
        while at + 4 <= len(data):
            length, kind = struct.unpack_from("=HH", data, at)
            if length < 4:
                break
            if kind == IFA_LABEL:
                return data[at + 4:at + length].rstrip(b"\0").decode(errors="replace")
            at += (length + 3) & ~3
        return None


class Trace(Stamped):
    """The `marevo-trace <seconds> <what>` lines of a stream, as they come."""

    def feed(self, stream):
        def run():
            for raw in stream:
                step = trace_line(raw.decode("utf-8", "replace").rstrip("\n"))
                if step:
                    self.add(*step)
        threading.Thread(target=run, daemon=True).start()

    def between(self, start, end):
        with self.cv:
            return [(t, w) for t, w in self.events if start <= t <= end]


class DaemonTrace(Trace):
    """marevod's lines: its log is read from where the last read stopped,
    once a round is over (the stamps are its own)."""

    def __init__(self, path):
        super().__init__()
        self.path = path
        self.at = 0

    def catch_up(self):
        with open(self.path, "rb") as f:
            f.seek(self.at)
            data = f.read()
        self.at += len(data)
        for raw in data.splitlines():
            step = trace_line(raw.decode("utf-8", "replace"))
            if step:
                self.add(*step)


class Bench(Journey):
    def __init__(self, args):
        super().__init__(args)
        self.window_trace = Trace()
        self.daemon_trace = DaemonTrace(self.world.daemon_log)
        self.addresses = AddressWatch()
        self.atspi = Atspi

    def start_client(self, fresh_desk=True):
        # The window's output is a pipe read as it comes: its trace lines
        # end the waits.
        fifo = os.path.join(self.tmp, "marevo.out")
        if os.path.exists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo, 0o600)
        opened = threading.Event()

        def reader():
            stream = open(fifo, "rb", buffering=0)
            opened.set()
            self.window_trace.feed(stream)
        threading.Thread(target=reader, daemon=True).start()
        super().start_client(fresh_desk)
        opened.wait(10)

    # --- the window's side

    def prepare(self, name, proto):
        server = self.world.server(name)
        row = self.row_of(name)
        self.desk.click(row[0][1])
        self.expect(f"{server['label']} is the current server",
                    lambda: self.main.find_all(role="label", name=server["label"]), 5)
        self.pick_type(proto)
        button = self.button(self.main, self.tr("str_connect_btn"))
        self.button_at = button.center()
        self.desk.xdotool("mousemove", "--sync", *self.button_at)

    def press(self):
        sent = time.monotonic()
        self.desk.xdotool("click", 1)
        return sent

    def client_round(self):
        busy = processor_times()
        sent = self.press()
        pressed = self.window_trace.wait("press", sent)
        connected = self.window_trace.wait("status " + self.tr("str_connect_ok"), sent)
        address = self.addresses.wait("new", sent)
        if None in (pressed, connected, address):
            raise StepFailed("the window did not connect")
        busy = {name: t - busy.get(name, 0) for name, t in processor_times().items()}
        time.sleep(0.3)  # the tunnel in use a moment, as a user would see it
        down_sent = self.press()
        down_pressed = self.window_trace.wait("press", down_sent)
        gone = self.addresses.wait("del", down_sent)
        idle = self.window_trace.wait("status " + self.tr("str_un_connected"), down_sent)
        if None in (down_pressed, gone, idle):
            raise StepFailed("the window did not disconnect")
        # The service's next connect must find it idle.
        self.expect_quiet(lambda: not self.openvpn_pids(), 10)
        self.daemon_trace.catch_up()
        steps = {}
        for t, what in self.daemon_trace.between(pressed, connected):
            steps.setdefault(what, t - pressed)
        steps["address"] = address - pressed
        steps["status shown"] = connected - pressed
        return {"address": address - pressed, "connected": connected - pressed, "gone": gone - down_pressed,
                "idle": idle - down_pressed, "steps": steps, "input": pressed - sent, "busy": busy}

    @staticmethod
    def expect_quiet(fn, timeout):
        end = time.monotonic() + timeout
        while not fn() and time.monotonic() < end:
            time.sleep(0.02)

    # --- the bare side: the service's own configuration, by hand

    def bare_round(self, config):
        sock_path = os.path.join(self.tmp, "bare_mgmt")
        if os.path.exists(sock_path):
            os.unlink(sock_path)
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/sbin/openvpn", "--config", config, "--management", sock_path, "unix",
                                 "--management-query-passwords", "--script-security", "1"],
                                cwd=os.path.join(self.world.program, "openvpn"),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        steps = {"spawned": time.monotonic() - start}
        done = threading.Event()
        completed = []

        def output():
            for line in proc.stdout:
                if b"Initialization Sequence Completed" in line and not completed:
                    completed.append(time.monotonic())
                    done.set()
            done.set()
        threading.Thread(target=output, daemon=True).start()
        mgmt = None
        # Until its socket is there it is looked for every millisecond, as
        # bench/tunnel's bare side does.
        while mgmt is None and proc.poll() is None and time.monotonic() - start < 10:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(sock_path)
                mgmt = s
            except OSError:
                s.close()
                time.sleep(0.001)
        if mgmt is None:
            proc.kill()
            raise StepFailed("bare openvpn: no management socket")
        steps["management connected"] = time.monotonic() - start
        said = b""
        while b">PASSWORD:Need 'Auth'" not in said:
            piece = mgmt.recv(4096)
            if not piece:
                break
            said += piece
        mgmt.sendall(b'username "Auth" "demo"\npassword "Auth" "demo"\n')
        steps["credentials sent"] = time.monotonic() - start
        done.wait(30)
        address = self.addresses.wait("new", start, 5)
        if not completed or address is None:
            proc.kill()
            proc.wait()
            raise StepFailed("bare openvpn did not connect")
        steps["address"] = address - start
        steps["initialization completed"] = completed[0] - start
        time.sleep(0.3)
        down = time.monotonic()
        mgmt.sendall(b"signal SIGTERM\n")
        gone = self.addresses.wait("del", down, 10)
        proc.wait(10)
        ended = time.monotonic()
        mgmt.close()
        return {"address": address - start, "connected": completed[0] - start,
                "gone": (gone if gone is not None else ended) - down, "idle": ended - down, "steps": steps}

    # --- launch to a usable window, with the log-in saved

    def log_in_automatically(self):
        dlg = self.login_dialog()
        if dlg is None:
            raise StepFailed("no log-in dialog")
        self.desk.type_into(dlg.find(role="text"), "demo")
        self.desk.type_into(dlg.find(role="password text"), "demo")
        box = dlg.find(role="check box", name=self.control_text("1033"))
        if not box.checked:
            self.desk.click(box)
        self.expect("automatic log-in is ticked", lambda: box.checked, 5)
        self.desk.click(dlg.find(role="push button", pred=lambda n: n.has(self.atspi.StateType.IS_DEFAULT)))
        self.main = self.main_window(30)
        if self.main is None:
            raise StepFailed("no main window after the log-in")

    def control_text(self, control_id):
        path = os.path.join(self.world.data, "language", f"{self.lang}.lng")
        m = re.search(rf"^{control_id}=(.*)$", open(path, encoding="utf-8-sig").read(), re.M)
        return m.group(1).strip() if m else ""

    def quit_client(self):
        self.client.send_signal(signal.SIGTERM)
        self.client.wait(30)
        self.procs.remove(self.client)

    def backend_login(self):
        """The log-in request the window made first, sent again straight to
        the back end: the back end's own share of a launch."""
        first = next(r for r in self.world.requests() if "demo" in r.get("body", "") + r.get("query", ""))
        import urllib.request
        url = f"http://127.0.0.1:18080{first['path']}" + (f"?{first['query']}" if first.get("query") else "")
        body = first.get("body", "").encode() if first.get("method") == "POST" else None
        start = time.monotonic()
        with urllib.request.urlopen(urllib.request.Request(url, data=body, method=first["method"]), timeout=10) as r:
            r.read()
        return time.monotonic() - start

    def launch_round(self):
        start = time.monotonic()
        self.start_client(fresh_desk=False)
        shown = self.window_trace.wait("latencies shown", start, 60)
        if shown is None:
            raise StepFailed("the launched window showed no latencies")
        marks = {what: t - start for t, what in self.window_trace.between(start, shown)
                 if what in LAUNCH_STEPS}
        self.quit_client()
        return marks

    def launches(self):
        self.quit_client()
        rounds = []
        backend = []
        for i in range(self.args.launches):
            rounds.append(self.launch_round())
            backend.append(self.backend_login())
            r = rounds[-1]
            print(f"launch {i + 1:2}: " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in r.items()) +
                  f"; back end log-in {backend[-1] * 1000:.1f} ms", flush=True)
        print(f"\nLaunch with automatic log-in: {len(rounds)} rounds, median (min-max) ms")
        for key in LAUNCH_STEPS:
            values = [r[key] for r in rounds if key in r]
            if values:
                m = ms(values)
                print(f"  launch -> {key:24} {m[0]:8.1f} ({m[1]:.1f}-{m[2]:.1f})")
        runs = [r["latencies shown"] - r["latency test started"] for r in rounds if "latency test started" in r]
        # Usable: painted with its list, the latency run under way.
        before = [max(r.get("main window painted", 0), r["latency test started"]) for r in rounds
                  if "latency test started" in r]
        b = ms(backend)
        if runs:
            m = ms(runs)
            print(f"  the latency run itself (rule: at least 5000 ms) {m[0]:8.1f} ({m[1]:.1f}-{m[2]:.1f})")
            m = ms(before)
            print(f"  launch -> usable, latency run apart {m[0]:8.1f} ({m[1]:.1f}-{m[2]:.1f})")
        print(f"  the back end's log-in answer, asked directly {b[0]:8.1f} ({b[1]:.1f}-{b[2]:.1f})")
        print(f"load average {open('/proc/loadavg').read().split()[:3]}")

    def list_ready(self, since):
        """The rows named as the world names its servers; the first latency
        run over, so that it weighs on no round."""
        rows = self.expect("the server list is filled", lambda: self.rows()[0], 20)
        for s, r in zip(self.world.servers, rows):
            s["label"] = r[0]
        if self.window_trace.wait("latencies shown", since, 60) is None:
            raise StepFailed("no latencies")

    # --- the run

    def run(self):
        since = time.monotonic()
        self.begin()
        if self.args.launches:
            self.log_in_automatically()
        else:
            self.log_in()
        self.list_ready(since)
        results = {}
        for proto in filter(None, self.args.protos.split(",")):
            self.prepare(self.args.server, proto)
            # A first connect of each side, not counted: the service writes
            # the configuration the bare side then uses, and caches warm.
            self.client_round()
            config = os.path.join(self.tmp, f"bare-{proto}.ovpn")
            with open(os.path.join(self.world.dir, "state", "openvpn", "client.ovpn"), "rb") as src:
                open(config, "wb").write(src.read())
            self.bare_round(config)
            client, bare = [], []
            for i in range(self.args.rounds):
                order = [("client", self.client_round), ("bare", lambda: self.bare_round(config))]
                if i % 2:
                    order.reverse()
                for side, fn in order:
                    r = fn()
                    (client if side == "client" else bare).append(r)
                    print(f"{proto} round {i + 1:2} {side:6}: address {r['address'] * 1000:7.1f} ms, "
                          f"connected {r['connected'] * 1000:7.1f} ms, address gone {r['gone'] * 1000:6.1f} ms",
                          flush=True)
            results[proto] = (client, bare)
        report(results)
        if self.args.launches:
            self.launches()


# Processor time (s) the window, the X server and the service have used so
# far, from the scheduler's own count.
def processor_times():
    times = {}
    for name in ("marevo", "Xvfb", "marevod"):
        try:
            pids = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True).stdout.split()
        except OSError:
            continue
        for pid in pids:
            try:
                with open(f"/proc/{pid}/schedstat") as f:
                    times[name] = times.get(name, 0) + int(f.read().split()[0]) / 1e9
            except (OSError, ValueError, IndexError):
                pass
    return times


def ms(values):
    return statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000


def report(results):
    print(f"\nload average {open('/proc/loadavg').read().split()[:3]}")
    for proto, (client, bare) in results.items():
        print(f"\n{proto.upper()}: {len(client)} rounds, median (min-max) ms")
        print(f"  {'':34} {'window + marevod':>24} {'bare openvpn':>24} {'ratio':>7} {'per round':>16}")
        for key, label in (("address", "press -> tunnel address"),
                           ("connected", "press -> \"Connected\" / Init. Complete"),
                           ("gone", "press Disconnect -> address gone"),
                           ("idle", "press Disconnect -> idle / exited")):
            c, b = ms([r[key] for r in client]), ms([r[key] for r in bare])
            per = sorted(x[key] / y[key] for x, y in zip(client, bare) if y[key] > 0)
            print(f"  {label:34} {c[0]:8.1f} ({c[1]:6.1f}-{c[2]:6.1f}) {b[0]:8.1f} ({b[1]:6.1f}-{b[2]:6.1f}) "
                  f"{c[0] / b[0]:7.2f} {statistics.median(per):5.2f} ({per[0]:.2f}-{per[-1]:.2f})")
        for side, rounds in (("window + marevod", client), ("bare openvpn", bare)):
            print(f"  where the time goes, {side} (median ms from the press / start):")
            names = []
            for r in rounds:
                for name in r["steps"]:
                    if name not in names:
                        names.append(name)
            cols = [(n, [r["steps"][n] for r in rounds if n in r["steps"]]) for n in names]
            cols.sort(key=lambda c: statistics.median(c[1]))
            last = 0.0
            for name, values in cols:
                m = statistics.median(values) * 1000
                print(f"    {name:28} {m:8.1f}  (+{m - last:6.1f})")
                last = m
        m = ms([r["input"] for r in client])
        print(f"  not counted: xdotool's click to the window's press {m[0]:.1f} ({m[1]:.1f}-{m[2]:.1f})")
        busy = []
        for name in ("marevo", "Xvfb", "marevod"):
            values = [r["busy"][name] for r in client if name in r.get("busy", {})]
            if values:
                m = ms(values)
                busy.append(f"{name} {m[0]:.1f} ({m[1]:.1f}-{m[2]:.1f})")
        if busy:
            print(f"  processor time from before the click to \"Connected\", ms: {', '.join(busy)}")
        c = statistics.median(r["address"] for r in client)
        b = statistics.median(r["address"] for r in bare)
        cc = statistics.median(r["connected"] for r in client)
        bc = statistics.median(r["connected"] for r in bare)
        print(f"RESULT {proto} address_ratio {c / b:.3f} connected_ratio {cc / bc:.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--server", default="hk1")
    parser.add_argument("--protos", default="udp,tcp")
    parser.add_argument("--launches", type=int, default=0)
    args = parser.parse_args()
    # What the demo's journey reads that this one does not use.
    args.shots = None
    args.display = None
    args.tray_host = None
    args.plan = "bench"
    bench = Bench(args)
    try:
        bench.run()
    except StepFailed as e:
        print(f"failed: {e}", file=sys.stderr)
        return 1
    finally:
        bench.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
