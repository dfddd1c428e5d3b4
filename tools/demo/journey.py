#!/usr/bin/python3
"""Walks the marevo client through a user's journey inside the demo's world
(tools/demo/world.sh): log-in, the main window, connects over OpenVPN UDP
and TCP, the language switch, automatic switching, leaving while connected.

Every step reads its facts from the window's controls (AT-SPI), the client's
files, the service's request log and `ip` in the namespaces, prints what it
saw, and fails the run when a fact does not hold. With --shots each stage's
screen is saved as a PNG file.

The window runs as the world's ordinary user (MV_WORLD_USER) and reaches its
tunnels through marevod; the journey itself runs as root and starts a
session bus and an accessibility bus that both may use.

Run it inside the world's client namespace:

  world.sh build/bin dbus-run-session -- /usr/bin/python3 journey.py [--shots DIR]

--plan chooses a shorter journey: "installed" (an installed client: log-in,
the main window, a connect over OpenVPN UDP, starting with the desktop,
leaving, the user's files) or "refused" (a user outside the service's
group: the message that says how to join it, no hang, leaving).
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

# No byte-code files in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atspi_driver import Atspi, Desktop, wait_until  # noqa: E402


class StepFailed(Exception):
    pass


def read_ini(path):
    """Sections and keys of an INI file, names lower-cased."""
    out = {}
    section = None
    try:
        raw = open(path, "rb").read()
    except OSError:
        return out
    if raw.startswith(b"\xff\xfe"):
        text = raw[2:].decode("utf-16-le", "replace")
    else:
        text = raw.decode("utf-8-sig", "replace")
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = out.setdefault(line[1:-1].strip().lower(), {})
        elif "=" in line and section is not None:
            k, v = line.split("=", 1)
            section[k.strip().lower()] = v.strip()
    return out


def read_flat(path):
    """key=value lines of a file without sections, keys lower-cased."""
    out = {}
    try:
        text = open(path, "rb").read().decode("utf-8-sig", "replace")
    except OSError:
        return out
    for line in text.splitlines():
        if "=" in line and not line.lstrip().startswith((";", "#", "[")):
            k, v = line.split("=", 1)
            out[k.strip().lower()] = v.strip()
    return out


class World:
    """The namespaces, the program folder and the service of world.sh."""

    def __init__(self):
        env = os.environ
        try:
            self.ns = env["MV_WORLD_NS"]
            self.client_ns = env["MV_WORLD_CLIENT_NS"]
            self.dir = env["MV_WORLD_DIR"]
            self.program = env["MV_WORLD_PROGRAM"]
            self.service_log = env["MV_WORLD_SERVICE_LOG"]
            self.user = env["MV_WORLD_USER"]
            self.home = env["MV_WORLD_HOME"]
            self.daemon_log = env["MV_WORLD_DAEMON_LOG"]
            self.data = env.get("MV_WORLD_DATA", self.program)
        except KeyError as e:
            sys.exit(f"journey.py: run it inside tools/demo/world.sh (missing {e})")
        self.servers = []
        for line in env.get("MV_WORLD_SERVERS", "").splitlines():
            name, address, delay, state = line.split()
            self.servers.append({"name": name, "address": address, "delay": delay, "state": state})

    def server(self, name):
        return next(s for s in self.servers if s["name"] == name)

    def requests(self):
        out = []
        try:
            with open(self.service_log, encoding="utf-8", errors="replace") as f:
                for line in f:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return out

    def ip(self, *args, ns=None):
        """`ip` in the client namespace (this one) or in another."""
        cmd = ["ip", *args] if ns is None else ["ip", "-n", ns, *args]
        return subprocess.run(cmd, capture_output=True, text=True, timeout=10).stdout

    def user_folder(self):
        """Where the window keeps its files: the program folder is root's."""
        return os.path.join(self.home, ".config", "marevo")

    def config(self):
        return read_ini(os.path.join(self.user_folder(), "config", "config.ini"))

    def file(self, *parts):
        return os.path.join(self.user_folder(), *parts)


class Journey:
    def __init__(self, args):
        self.args = args
        self.world = World()
        self.shots = args.shots
        self.step_no = 0
        self.stage = ""
        self.procs = []
        # Short: the client's single-instance socket lives in the runtime
        # folder below it, and socket paths have a length limit.
        self.tmp = tempfile.mkdtemp(prefix=f"mvj{os.getpid()}.", dir="/tmp")
        # The window's user passes through to its runtime folder and the buses.
        os.chmod(self.tmp, 0o711)
        self.display = None
        self.desk = None
        self.client = None
        self.lang = "eng"
        self.tables = {}
        self.has_tray = False
        self.not_yet = []
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)

    # --- reporting

    def step(self, title):
        self.step_no += 1
        self.stage = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")
        print(f"\n{self.step_no:2}. {title}", flush=True)

    def saw(self, text):
        print(f"    saw: {text}", flush=True)

    def check(self, cond, what):
        if not cond:
            raise StepFailed(what)
        print(f"    ok:  {what}", flush=True)

    def shot(self, name=None):
        if not self.shots:
            return
        path = os.path.join(self.shots, f"{self.step_no:02}-{name or self.stage}.png")
        try:
            time.sleep(0.3)  # let the window finish painting
            self.desk.screenshot(path)
            print(f"    screenshot: {path}", flush=True)
        except Exception as e:  # a missing screenshot never fails the journey
            print(f"    (no screenshot: {e})", flush=True)

    def pending(self, what, value_fn, timeout):
        """A fact of a part that has not landed in every build yet: reported,
        not failed. Returns the value, or None."""
        value = wait_until(value_fn, timeout)
        print(f"    {'ok: ' if value else 'NOT YET:'} {what}", flush=True)
        if not value:
            self.not_yet.append(what)
        return value

    def expect(self, what, value_fn, timeout):
        """Waits for value_fn() to be true; fails the step with `what`."""
        value = wait_until(value_fn, timeout)
        self.check(bool(value), what)
        return value

    # --- the display and the client

    def start_display(self):
        if self.args.display:
            self.display = self.args.display
            return
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.tmp, "xvfb.out"), "wb"))
        os.close(w)
        self.procs.append(xvfb)
        number = b""
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip()
        if not number:
            raise StepFailed("the virtual X server did not start")
        self.display = ":" + number.decode()

    def runtime_folder(self):
        """The user's runtime folder for this journey: the bus, the
        accessibility bus and the window's lock live in it."""
        uid, gid = self.user_ids()
        runtime = os.path.join(self.tmp, f"runtime-{uid}")
        if not os.path.isdir(runtime):
            os.makedirs(runtime, mode=0o700)
            os.chown(runtime, uid, gid)
        return runtime

    def start_buses(self):
        """The session bus of the window's user, which root (this journey,
        the tray host) may use too; the accessibility bus it starts lets
        root in as well."""
        uid, gid = self.user_ids()
        folder = os.path.join(self.tmp, "bus")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, uid, gid)
        conf = os.path.join(self.tmp, "bus.conf")
        with open(conf, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow user="root"/>
    <allow user="{self.world.user}"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        r, w = os.pipe()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.world.home,
               "XDG_RUNTIME_DIR": self.runtime_folder(), "DISPLAY": self.display}
        proc = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--init-groups", "--",
                                 "dbus-daemon", "--nofork", f"--config-file={conf}", f"--print-address={w}"],
                                pass_fds=(w,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(proc)
        with os.fdopen(r, "rb") as f:
            address = f.readline().decode().strip()
        if not address:
            raise StepFailed("the session bus did not start")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address

    def user_ids(self):
        import pwd
        entry = pwd.getpwnam(self.world.user)
        return entry.pw_uid, entry.pw_gid

    def start_client(self, fresh_desk=True):
        """The window, as the world's user with its own home and runtime
        folder, the browser's sandbox on."""
        uid, gid = self.user_ids()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QTWEBENGINE_DISABLE_SANDBOX", "SUDO_"))}
        runtime = self.runtime_folder()
        env.update({
            "DISPLAY": self.display,
            # The test runner sets offscreen for the window tests; this one
            # is seen through the X server.
            "QT_QPA_PLATFORM": "xcb",
            "HOME": self.world.home,
            "USER": self.world.user,
            "LOGNAME": self.world.user,
            "XDG_CONFIG_HOME": os.path.join(self.world.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.world.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.world.home, ".local", "share"),
            "XDG_RUNTIME_DIR": runtime,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
            "LANG": "en_US.UTF-8",
            "LC_ALL": "",
            "LC_MESSAGES": "",
        })
        env.pop("WAYLAND_DISPLAY", None)
        self.client_out = open(os.path.join(self.tmp, "marevo.out"), "ab")
        self.client = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={gid}", "--init-groups", "--",
                                        os.path.join(self.world.program, "marevo")],
                                       cwd=self.world.home, env=env,
                                       stdout=self.client_out, stderr=subprocess.STDOUT)
        self.procs.append(self.client)
        if fresh_desk:
            self.desk = Desktop(self.display)

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # --- windows

    def login_dialog(self, timeout=20):
        return self.desk.window(lambda w: w.find_all(role="password text"), timeout)

    def main_window(self, timeout=20):
        return self.desk.window(lambda w: w.find_all(pred=lambda n: n.role in ("table", "tree")), timeout)

    # --- texts and facts

    def tr(self, key, code=None):
        """The translation of a key in the client's language table."""
        table = self.tables.setdefault(code or self.lang, {})
        if not table:
            path = os.path.join(self.world.data, "language", f"{code or self.lang}.lng")
            table.update(read_ini(path).get("string", {}) or read_flat(path))
        return table.get(key.lower(), "")

    def label_with(self, window, text):
        return window.find(pred=lambda n: n.role == "label" and n.name == text)

    def button(self, window, *names):
        return window.find(role="push button", pred=lambda n: n.name in names)

    def openvpn_pids(self):
        """OpenVPN processes of the client's namespace."""
        out = subprocess.run(["ip", "netns", "pids", self.world.client_ns], capture_output=True, text=True).stdout
        pids = []
        for pid in out.split():
            try:
                if open(f"/proc/{pid}/comm").read().strip() == "openvpn":
                    pids.append(int(pid))
            except OSError:
                pass
        return pids

    def tap_address(self):
        m = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", self.world.ip("-4", "addr", "show", "dev", "marevo0"))
        return m.group(1) if m else None

    def server_log(self, name, proto):
        try:
            return open(os.path.join(self.world.dir, f"server-{name}-{proto}", "server.log"),
                        errors="replace").read()
        except OSError:
            return ""

    def authenticated(self, name, proto):
        return self.server_log(name, proto).count("authentication succeeded for username 'demo'")

    def tray(self, method, *args):
        """A call to the stand-in notification area (see tests/ui/tray)."""
        from gi.repository import Gio, GLib
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        sig = "(" + "".join("i" for _ in args) + ")" if args else None
        params = GLib.Variant(sig, args) if args else None
        reply = bus.call_sync("org.marevo.TrayTestHost", "/Host", "org.marevo.TrayTestHost", method,
                              params, None, Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0] if reply is not None and reply.n_children() else None

    def tray_state(self):
        try:
            return json.loads(self.tray("Dump"))
        except Exception:
            return {}

    def balloons(self):
        return [n.get("title", "") + "|" + n.get("text", "") for n in self.tray_state().get("notifications", [])
                if "title" in n]

    def menu_id(self, text):
        """The id of the tray menu item with that text (in any sub-menu)."""
        def walk(items):
            for it in items or []:
                label = it.get("label", "").replace("&", "")
                if label == text:
                    return it.get("id")
                found = walk(it.get("children"))
                if found is not None:
                    return found
            return None
        for item in self.tray_state().get("items", []):
            found = walk(item.get("menu", {}).get("children") if isinstance(item.get("menu"), dict)
                         else item.get("menu"))
            if found is not None:
                return found
        return None

    def start_tray_host(self):
        host = self.args.tray_host
        if not host or not os.path.exists(host):
            return False
        out = open(os.path.join(self.tmp, "tray.out"), "wb")
        proc = subprocess.Popen([host], stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return bool(wait_until(lambda: b"ready" in open(os.path.join(self.tmp, "tray.out"), "rb").read(), 10))

    def ping(self, address, count=3):
        """Round-trip times (ms, None for a lost request) from the client's namespace."""
        r = subprocess.run(["fping", "-q", "-C", str(count), "-p", "200", "-t", "1000", address],
                           capture_output=True, text=True, timeout=30)
        line = next((l for l in r.stderr.splitlines() if l.startswith(address + " ")), "")
        return [None if t == "-" else float(t) for t in line.split(":", 1)[-1].split()] if line else []

    # --- the journey

    def begin(self):
        self.step("Start the client")
        self.start_display()
        self.start_buses()
        has_tray = self.has_tray = self.start_tray_host()
        self.start_client()
        self.saw(f"display {self.display}, program folder {self.world.program}, user {self.world.user}")
        self.saw("a notification area on the session bus" if has_tray else "no notification area")
        dlg = self.login_dialog()
        self.check(dlg is not None, "the log-in dialog appears")
        self.saw(f"window \"{dlg.name}\"")
        self.shot("login-dialog")

    def run(self):
        if self.args.plan == "installed":
            return self.run_installed()
        if self.args.plan == "refused":
            return self.run_refused()
        self.begin()
        self.log_in()
        self.main_window_facts()
        self.runs_as_the_user()
        self.connect_manually("hk1", "udp")
        self.disconnect("hk1", "udp")
        self.connect_manually("jp1", "tcp")
        self.disconnect("jp1", "tcp")
        self.switch_language()
        silent = next(s["name"] for s in self.world.servers if s["state"] == "silent")
        up = [s["name"] for s in self.world.servers if s["state"] == "up"]
        before = [n for n in up if self.world.servers.index(self.world.server(n)) <
                  self.world.servers.index(self.world.server(silent))]
        after = [n for n in up if n not in before]
        self.automatic_run([before[-1], silent, after[0]])
        self.leave_while_connected()
        self.window_killed_while_connected()
        self.session_ends_while_connected()

    def log_in(self):
        self.step("Log in as demo / demo")
        dlg = self.login_dialog()
        self.check(dlg is not None, "the log-in dialog appears")
        user = dlg.find(role="text")
        password = dlg.find(role="password text")
        self.desk.type_into(user, "demo")
        self.desk.type_into(password, "demo")
        self.expect("the user name field holds \"demo\"", lambda: user.text == "demo", 5)
        self.desk.click(dlg.find(role="push button", pred=lambda n: n.has(Atspi.StateType.IS_DEFAULT)))
        main = self.main_window(30)
        self.check(main is not None, "the main window appears after the log-in")
        self.main = main
        self.saw(f"window \"{main.name}\"")
        logins = [r for r in self.world.requests() if "demo" in r.get("body", "") + r.get("query", "")]
        self.check(logins, "the service received the log-in of \"demo\"")
        self.saw(f"log-in request: {logins[-1]['method']} {logins[-1]['path']}")

    # --- processes

    @staticmethod
    def status_of(pid):
        fields = {}
        try:
            for line in open(f"/proc/{pid}/status"):
                k, _, v = line.partition(":")
                fields[k] = v.split()
        except OSError:
            pass
        return fields

    @staticmethod
    def descendants(pid):
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(parent, []).append(int(entry))
        out, todo = [], [pid]
        while todo:
            for child in children.get(todo.pop(), []):
                out.append(child)
                todo.append(child)
        return out

    def runs_as_the_user(self):
        self.step("The window and its browser run as the user, the renderer sandboxed")
        uid, _ = self.user_ids()
        procs = [self.client.pid] + self.descendants(self.client.pid)
        names = {p: (open(f"/proc/{p}/comm").read().strip() if os.path.exists(f"/proc/{p}/comm") else "?")
                 for p in procs}
        self.saw("processes: " + ", ".join(f"{names[p]}({p})" for p in procs))
        for p in procs:
            ids = self.status_of(p).get("Uid", [])
            self.check(ids and all(int(i) == uid for i in ids), f"{names[p]} ({p}) runs as uid {uid} (real, effective, saved)")
        def renderers():
            return [p for p in self.descendants(self.client.pid)
                    if b"--type=renderer" in open(f"/proc/{p}/cmdline", "rb").read()] if self.client.poll() is None else []
        found = self.expect("the browser engine runs a renderer", renderers, 20)
        for p in found:
            seccomp = self.status_of(p).get("Seccomp", ["0"])[0]
            own_ns = os.readlink(f"/proc/{self.client.pid}/ns/user")
            its_ns = os.readlink(f"/proc/{p}/ns/user")
            self.saw(f"renderer {p}: seccomp mode {seccomp}, user namespace {its_ns} (the window's {own_ns})")
            self.check(seccomp == "2", f"the renderer {p} runs under a seccomp filter")
            self.check(its_ns != own_ns, f"the renderer {p} is in a namespace of its own")

    def server_list(self):
        return self.main.find(pred=lambda n: n.role in ("table", "tree"))

    def rows(self):
        tree = self.server_list()
        return [[text for text, _ in row] for row in tree.table()], tree

    def row_of(self, name):
        tree = self.server_list()
        for row in tree.table():
            if row and row[0][0] == self.world.server(name)["label"]:
                return row
        raise StepFailed(f"no row for server {name}")

    def main_window_facts(self):
        self.step("The main window: account, servers, latencies, panes, a notice")
        main = self.main
        self.expect("the account fields show the user \"demo\"",
                              lambda: main.find_all(role="label", name="demo"), 15)
        fields = [n.name for n in main.find_all(role="label")]
        self.saw("account fields: " + ", ".join(f for f in fields if f and f != "--")[:300])
        rows = self.expect("the server list is filled", lambda: self.rows()[0], 10)
        names = [r[0] for r in rows]
        self.saw(f"{len(rows)} servers: " + ", ".join(names))
        listed = [s for s in self.world.servers]
        self.check(len(rows) == len(listed), f"one row for each of the {len(listed)} servers of the service")
        for s, r in zip(listed, rows):
            s["label"] = r[0]
        timeout = self.tr("str_ping_timeout")

        def latencies():
            rows = self.rows()[0]
            texts = [r[2] if len(r) > 2 else "" for r in rows]
            return texts if all(texts) else None
        texts = self.expect("a latency arrives for every server", latencies, 20) or []
        if texts:
            self.saw("latencies: " + ", ".join(f"{s['name']} {t}" for s, t in zip(listed, texts)))
        for s, t in zip(listed, texts):
            if s["state"] == "silent":
                self.check(t == timeout, f"{s['name']} (silent) shows the time-out text \"{timeout}\"")
            else:
                m = re.fullmatch(r"(\d+)ms", t)
                self.check(m and int(m.group(1)) >= int(s["delay"]),
                           f"{s['name']} shows at least its {s['delay']} ms round trip ({t})")
        self.shot("latencies")
        paths = {r.get("path") for r in self.world.requests()}
        for page in ("/right.php", "/top.php", "/left.php"):
            self.check(page in paths, f"the pane page {page} was fetched")
        popup = self.desk.window(lambda w: w.name != main.name and not w.find_all(role="password text"), 15)
        self.check(popup is not None, "a notice pops up")
        self.saw(f"notice window \"{popup.name}\"")
        self.check("/notice.php" in {r.get("path") for r in self.world.requests()},
                   "the notice's page was fetched from the service")
        self.shot("notice")

    def status_line(self):
        """The status line: the label under the buttons that shows the tunnel state."""
        texts = {self.tr(k) for k in ("str_un_connected", "str_connecting", "str_connect_ok",
                                      "str_connect_failed", "str_disconnecing")}
        labels = self.main.find_all(role="label", pred=lambda n: n.name in texts)
        return labels[0].name if labels else ""

    def pick_type(self, proto):
        radio = self.main.find(role="radio button", name="OpenVPN-UDP" if proto == "udp" else "OpenVPN-TCP")
        self.desk.click(radio)
        self.expect(f"the OpenVPN-{proto.upper()} type is chosen", lambda: radio.checked, 5)

    def connect_manually(self, name, proto):
        server = self.world.server(name)
        self.step(f"Connect to {server['label']} ({name}) over OpenVPN {proto.upper()}")
        row = self.row_of(name)
        self.desk.click(row[0][1])
        self.expect(f"{server['label']} is the current server",
                    lambda: self.main.find_all(role="label", name=server["label"]), 5)
        self.pick_type(proto)
        before = self.authenticated(name, proto)
        self.desk.click(self.button(self.main, self.tr("str_connect_btn")))
        self.expect("the status line says it is connecting or connected",
                    lambda: self.status_line() in (self.tr("str_connecting"), self.tr("str_connect_ok")), 10)
        self.expect(f"connected: the status line says \"{self.tr('str_connect_ok')}\"",
                    lambda: self.status_line() == self.tr("str_connect_ok"), 30)
        self.check(self.authenticated(name, proto) > before,
                   f"the {name} server checked the user name and password of \"demo\"")
        address = self.expect("the tunnel device marevo0 has an address", self.tap_address, 10)
        self.saw(f"tunnel address {address}")
        framed = wait_until(lambda: self.world.config().get("setting", {}).get("framedip") == address, 5)
        self.check(framed, "\"framedip\" in config.ini is the tunnel address (it holds \"%s\")"
                   % self.world.config().get("setting", {}).get("framedip", ""))
        self.check(self.world.config().get("setting", {}).get("nasip") == server["address"],
                   f"\"nasip\" in config.ini is the server's address {server['address']}")
        if self.has_tray:
            note = self.tr("str_connect_ok")
            self.expect(f"a balloon says \"[{server['label']}]{note}\"",
                        lambda: any(f"[{server['label']}]" in b and note in b for b in self.balloons()), 10)
            self.bring_back()
        gateway = re.sub(r"\.\d+$", ".1", address)
        route = self.world.ip("route", "get", gateway)
        self.check("dev marevo0" in route, f"the server's tunnel address {gateway} is reached through marevo0")
        times = self.ping(gateway)
        self.saw(f"ping {gateway} through the tunnel: " + ", ".join("lost" if t is None else f"{t:.1f} ms" for t in times))
        self.check(times and all(t is not None for t in times), "every ping through the tunnel is answered")
        self.shot(f"connected-{proto}")

    def bring_back(self):
        """The window went to the tray on connecting: a click on the icon
        brings it back."""
        self.expect("the main window went to the tray", lambda: not self.main.showing, 10)
        self.tray("Activate")
        self.expect("a click on the tray icon brings it back", lambda: self.main.showing, 10)

    def disconnect(self, name, proto):
        self.step(f"Disconnect from {name}")
        self.desk.click(self.button(self.main, self.tr("str_disconnected_btn")))
        self.expect(f"the status line says \"{self.tr('str_un_connected')}\"",
                    lambda: self.status_line() == self.tr("str_un_connected"), 20)
        self.expect("OpenVPN has ended", lambda: not self.openvpn_pids(), 10)
        self.check(self.tap_address() is None, "marevo0 has no address any more")
        self.expect("the connect button is back", lambda: self.button(self.main, self.tr("str_connect_btn")), 5)
        self.shot(f"disconnected-{proto}")

    def switch_language(self):
        self.step("Switch the language to Traditional Chinese and back")
        self.desk.click(self.button(self.main, self.tr("str_advance_setting"), "Advanced Settings"))
        dlg = self.desk.window(lambda w: w.find_all(role="radio button", name="English"), 10)
        self.check(dlg is not None, "the advanced settings dialog opens")
        self.desk.click(dlg.find(role="radio button", pred=lambda n: n.name in ("繁体中文", "繁體中文", self.tr("str_lang_cht"))))
        self.lang = "cht"
        self.expect(f"the connect button reads \"{self.tr('str_connect_btn')}\"",
                    lambda: self.main.find_all(role="push button", name=self.tr("str_connect_btn")), 10)
        self.expect("config.ini names the language \"cht\"",
                    lambda: self.world.config().get("setting", {}).get("language") == "cht", 5)
        self.saw(f"status line \"{self.status_line()}\", caption \"{self.main.name}\"")
        self.shot("traditional-chinese")
        self.desk.click(dlg.find(role="radio button", name="English"))
        self.lang = "eng"
        self.expect("the connect button reads \"Connect\" again",
                    lambda: self.main.find_all(role="push button", name=self.tr("str_connect_btn")), 10)
        self.expect("config.ini names the language \"eng\"",
                    lambda: self.world.config().get("setting", {}).get("language") == "eng", 5)
        # The dialog has no button that closes it (and its default button
        # would flush the DNS cache): Escape, as a person would.
        self.desk.key("Escape")
        self.expect("the advanced settings dialog closes",
                    lambda: not any(w.find_all(role="radio button", name="English") for w in self.desk.windows()), 10)

    def ids(self, key):
        """A menu or control text of the language table's [IDS] section."""
        path = os.path.join(self.world.data, "language", f"{self.lang}.lng")
        return read_ini(path).get("ids", {}).get(key.lower(), "")

    def tray_command(self, key):
        item = self.expect(f"the tray menu has \"{self.ids(key)}\"", lambda: self.menu_id(self.ids(key)), 10)
        self.check(self.tray("Click", item), f"\"{self.ids(key)}\" is clicked in the tray menu")

    def wait_connected(self, name, proto, before, timeout=30):
        self.expect(f"{name}: the server checked \"demo\" and the tunnel is up",
                    lambda: self.authenticated(name, proto) > before and self.tap_address(), timeout)
        self.saw(f"{name}: tunnel address {self.tap_address()}, status \"{self.status_line()}\"")

    def automatic_run(self, names):
        servers = [self.world.server(n) for n in names]
        self.step("Automatic switching over " + ", ".join(f"{s['label']} ({s['name']}, {s['state']})" for s in servers))
        self.check(self.has_tray, "the automatic switching settings are reached through the tray menu")
        self.tray_command("ID_MENU_AUTO_SWITCH")
        dlg = self.desk.window(lambda w: w is not None and w.name != self.main.name
                               and w.find_all(role="check box") and w.find_all(role="text"), 10)
        self.check(dlg is not None, "the automatic switching dialog opens")
        boxes = dlg.find_all(role="check box")
        work_mode = boxes[0]
        if not work_mode.checked:
            self.desk.click(work_mode)
        self.expect("automatic switching is ticked", lambda: work_mode.checked, 5)
        for box in boxes[1:]:
            if box.name == self.ids("1091") or "loop" in box.name.lower():
                if box.checked:
                    self.desk.click(box)
        self.desk.type_into(dlg.find(role="text"), str(self.args.switch_seconds))
        radios = dlg.find_all(role="radio button")
        if radios:
            self.desk.click(radios[0])  # the next server after a failed connect
        self.shot("automatic-settings")
        self.desk.click(dlg.find(role="push button", pred=lambda n: n.has(Atspi.StateType.IS_DEFAULT)))
        self.expect("the dialog closes", lambda: not dlg.showing, 10)
        setting = self.world.config().get("setting", {})
        self.check(setting.get("workmodel") == "1" and setting.get("switch_interval") == str(self.args.switch_seconds),
                   f"config.ini: workmodel=1, switch_interval={self.args.switch_seconds}")
        start = self.expect(f"the button reads \"{self.tr('str_start_btn')}\"",
                            lambda: self.main.find_all(role="push button", name=self.tr("str_start_btn")), 5)[0]

        for i, s in enumerate(servers):
            cell = self.row_of(s["name"])[0][1]
            if i == 0:
                self.desk.click(cell)
            else:
                self.desk.ctrl_click(cell)
        self.expect("three rows are selected",
                    lambda: sum(1 for r in self.server_list().table() if r[0][1].selected) == 3, 5)
        self.pick_type("udp")
        self.shot("automatic-selection")
        log_before = self.err_log()
        auth = {s["name"]: self.authenticated(s["name"], "udp") for s in servers}
        self.desk.click(start)
        self.expect(f"the button reads \"{self.tr('str_stop_btn')}\"",
                    lambda: self.main.find_all(role="push button", name=self.tr("str_stop_btn")), 5)
        first, silent, last = servers
        self.wait_connected(first["name"], "udp", auth[first["name"]])
        if self.has_tray:
            self.bring_back()
        self.shot("automatic-first")
        self.expect(f"after {self.args.switch_seconds} s the run leaves {first['name']} and tries {silent['name']}",
                    lambda: self.main.find_all(role="label", name=silent["label"]) and not self.tap_address(),
                    self.args.switch_seconds + 20)
        self.saw(f"{silent['name']}: status \"{self.status_line()}\"")
        self.shot("automatic-silent")
        self.check(self.authenticated(silent["name"], "udp") == 0, f"nothing of {silent['name']} answered")
        # OpenVPN gives up on a server that never answers after its own
        # time-outs (about 50 s with the shipped template).
        self.wait_connected(last["name"], "udp", auth[last["name"]], 90)
        line = self.err_log()[len(log_before):]
        self.saw("program log: " + " | ".join(l for l in line.splitlines() if l.strip()))
        self.check(f"服务器--{silent['label']}" in line, f"the failed connect to {silent['name']} is in the program log")
        self.check(self.authenticated(silent["name"], "udp") == 0, f"{silent['name']} was skipped")
        if self.has_tray:
            self.bring_back()
        self.shot("automatic-last")

    def err_log(self):
        try:
            return open(self.world.file("err.log"), "rb").read().decode("utf-8", "replace").lstrip("\ufeff")
        except OSError:
            return ""

    def watch_end(self, pids, timeout):
        """When the OpenVPN processes `pids` and the client ended (None: not
        within `timeout` seconds)."""
        tunnel_gone = client_gone = None
        end = time.monotonic() + timeout
        while time.monotonic() < end and client_gone is None:
            now = time.monotonic()
            if tunnel_gone is None and not any(os.path.exists(f"/proc/{p}") for p in pids):
                tunnel_gone = now
            if self.client.poll() is not None:
                client_gone = now
            time.sleep(0.02)
        return tunnel_gone, client_gone

    def leave_while_connected(self):
        self.step("Leave while connected")
        self.check(self.tap_address() is not None, "a tunnel is up")
        pids = self.openvpn_pids()
        self.tray_command("IDM_EXIT")
        question = self.tr("msg_node_linked")
        box = self.desk.window(lambda w: w.find_all(role="label", name=question), 10)
        self.check(box is not None, f"the client asks \"{question}\"")
        self.shot("leave-question")
        self.desk.click(box.find(role="push button", pred=lambda n: n.has(Atspi.StateType.IS_DEFAULT)))
        # Watch the order: the tunnel must be gone before the process ends.
        tunnel_gone, client_gone = self.watch_end(pids, 30)
        self.check(client_gone is not None, "the client's process ends")
        self.check(self.client.returncode == 0, f"it exits with status 0 (got {self.client.returncode})")
        self.check(tunnel_gone is not None and tunnel_gone <= client_gone, "OpenVPN ended before the client")
        last = next(s for s in reversed(self.world.servers) if self.authenticated(s["name"], "udp"))
        # OpenVPN 2.6 servers log the client's exit notification as
        # "exit message received" (older ones as "remote-exit").
        told = wait_until(lambda: re.search(r"remote-exit|exit message received by peer",
                                            self.server_log(last["name"], "udp")), 5)
        if not told:
            self.saw("server log: " + " | ".join(self.server_log(last["name"], "udp").splitlines()[-6:]))
        self.check(told, f"the {last['name']} server was told the tunnel ended")
        self.check(self.tap_address() is None, "marevo0 has no address")
        setting = self.world.config().get("setting", {})
        self.saw("config.ini [Setting]: " + ", ".join(f"{k}={v}" for k, v in sorted(setting.items())))
        for key in ("auto_ping", "ping_tries", "use_ipsec"):
            self.check(key in setting, f"config.ini holds \"{key}\"")
        self.check(setting.get("nasip") == last["address"], f"config.ini: nasip={last['address']}")
        self.check(setting.get("language") == "eng", "config.ini: language=eng")
        usr = self.world.file("config", "usr.db")
        if os.path.exists(usr):
            data = open(usr, "rb").read()
            self.saw(f"usr.db: {len(data)} bytes, mode {oct(os.stat(usr).st_mode & 0o777)}")
            self.check(b"demo" in data, "usr.db holds the user \"demo\"")
            self.check(os.stat(usr).st_mode & 0o077 == 0, "usr.db is readable by its owner only")
        else:
            self.saw("no usr.db (the log-in was not remembered)")


    def manual_mode(self):
        """Back to connecting by hand, as the settings dialog would leave it."""
        path = self.world.file("config", "config.ini")
        text = open(path, "rb").read().decode("utf-8-sig", "replace")
        text = re.sub(r"(?mi)^workmodel=.*$", "workmodel=0", text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def window_killed_while_connected(self):
        grace = int(os.environ.get("MV_WORLD_GRACE", "30"))
        self.manual_mode()
        self.start_client()
        self.log_in()
        self.connect_manually("hk1", "udp")
        self.step("A window killed while connected: the tunnel waits for it")
        pids = self.openvpn_pids()
        self.client.kill()
        self.client.wait()
        self.check(self.tap_address() is not None and self.openvpn_pids() == pids,
                   "the tunnel outlives the killed window")
        self.start_client()
        self.log_in()
        self.expect(f"the new window shows the tunnel: \"{self.tr('str_connect_ok')}\"",
                    lambda: self.status_line() == self.tr("str_connect_ok"), 15)
        self.expect("its button disconnects",
                    lambda: self.button(self.main, self.tr("str_disconnected_btn")), 5)
        self.check(self.openvpn_pids() == pids, "the same OpenVPN still runs")
        self.shot("reattached")
        time.sleep(grace + 2)
        self.check(self.openvpn_pids() == pids and self.tap_address(), f"{grace} s later it is still up: it was taken back")
        self.step("A window killed while connected, and nobody comes back")
        self.client.kill()
        self.client.wait()
        begun = time.monotonic()
        self.expect(f"after the {grace} s grace the service takes the tunnel down",
                    lambda: not self.openvpn_pids() and self.tap_address() is None, grace + 20)
        self.saw(f"gone {time.monotonic() - begun:.1f} s after the window")
        self.check(time.monotonic() - begun >= grace - 1, "not before the grace was over")

    def session_ends_while_connected(self):
        self.start_client()
        self.log_in()
        self.connect_manually("jp1", "udp")
        self.step("The desktop session ends (SIGTERM) while connected")
        pids = self.openvpn_pids()
        self.client.send_signal(signal.SIGTERM)
        tunnel_gone, client_gone = self.watch_end(pids, 20)
        self.check(client_gone is not None, "the client's process ends")
        self.check(tunnel_gone is not None and tunnel_gone <= client_gone, "OpenVPN ended before the client")
        self.check(self.tap_address() is None, "marevo0 has no address")

    # --- the installed client, and a user outside the service's group

    def run_installed(self):
        self.begin()
        self.window_class("/usr/share/applications/org.marevo.client.desktop")
        self.log_in()
        self.main_window_facts()
        self.runs_as_the_user()
        self.connect_manually("hk1", "udp")
        self.disconnect("hk1", "udp")
        self.start_with_desktop()
        self.leave()
        self.users_files("hk1")

    def run_refused(self):
        self.begin()
        self.log_in()
        self.step("A user outside the service's group is told how to join it")
        text = self.tr("msg_service_not_allowed")
        self.check("sudo adduser $USER marevo" in text, f"the message names the command: \"{text}\"")
        self.dismiss_message(text, "when the main window opens")
        self.step("The servers' latencies arrive all the same: the user's own ICMP")
        rows = self.expect("the server list is filled", lambda: self.rows()[0], 10)
        for server, row in zip(self.world.servers, rows):
            server["label"] = row[0]

        def latencies():
            texts = [r[2] if len(r) > 2 else "" for r in self.rows()[0]]
            return texts if all(texts) else None
        texts = self.expect("a latency arrives for every server", latencies, 20)
        self.saw("latencies: " + ", ".join(f"{s['name']} {t}" for s, t in zip(self.world.servers, texts)))
        for server, shown in zip(self.world.servers, texts):
            if server["state"] == "up":
                self.check(re.fullmatch(r"\d+ms", shown), f"{server['name']} shows its round trip ({shown})")
        self.step("A connect says it again, and the window goes on")
        self.desk.click(self.row_of("hk1")[0][1])
        self.pick_type("udp")
        self.desk.click(self.button(self.main, self.tr("str_connect_btn")))
        self.dismiss_message(text, "at the connect")
        self.expect("the connect button is back", lambda: self.button(self.main, self.tr("str_connect_btn")), 15)
        self.check(not self.openvpn_pids() and self.tap_address() is None, "no tunnel was started")
        self.shot("refused-connect")
        self.leave()

    def window_class(self, menu_entry):
        self.step("The menu entry knows the window by its class")
        wanted = read_flat(menu_entry).get("startupwmclass", "")
        env = {**os.environ, "DISPLAY": self.display}
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.client.pid), "--name", "."],
                             capture_output=True, text=True, env=env).stdout.split()
        classes = set()
        for window in ids:
            line = subprocess.run(["xprop", "-id", window, "WM_CLASS"], capture_output=True, text=True,
                                  env=env).stdout
            classes.update(re.findall(r'"([^"]*)"', line))
        self.saw(f"StartupWMClass={wanted}; the window's WM_CLASS: {', '.join(sorted(classes))}")
        self.check(wanted and wanted in classes, "StartupWMClass is the window's class")

    def dismiss_message(self, text, when):
        """A message box with that text: seen, answered; and no second one.
        (The main window's status line may say the same.)"""
        def boxes():
            return [w for w in self.desk.windows()
                    if w.name != self.main.name and w.find_all(role="label", name=text)]
        found = self.expect(f"{when} the client says so", boxes, 20)
        self.shot()
        self.desk.click(found[0].find(role="push button", pred=lambda n: n.has(Atspi.StateType.IS_DEFAULT)))
        self.expect("the message closes", lambda: not boxes(), 10)
        time.sleep(1)
        self.check(not boxes(), "it is said once")

    def start_with_desktop(self):
        self.step("Start with the desktop: on, then off again")
        self.desk.click(self.button(self.main, self.tr("str_advance_setting"), "Advanced Settings"))
        name = self.ids("1114")
        dlg = self.desk.window(lambda w: w.find_all(role="check box", name=name), 10)
        self.check(dlg is not None, f"the advanced settings show \"{name}\"")
        box = dlg.find(role="check box", name=name)
        self.check(not box.checked, "it is off at first")
        entry = os.path.join(self.world.home, ".config", "autostart", "marevo.desktop")
        self.desk.click(box)
        self.expect("ticked: the user's autostart entry is there", lambda: box.checked and os.path.exists(entry), 5)
        text = open(entry, encoding="utf-8").read()
        exec_line = next((line for line in text.splitlines() if line.startswith("Exec=")), "")
        self.saw(exec_line)
        self.check(exec_line == "Exec=" + os.path.join(self.world.program, "marevo"), "it starts this program")
        self.check(os.stat(entry).st_uid == self.user_ids()[0], "it is the user's")
        valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.check(valid.returncode == 0 and not valid.stdout.strip(),
                   "desktop-file-validate finds nothing to say " + valid.stdout.strip())
        self.shot("start-with-the-desktop")
        self.desk.click(box)
        self.expect("unticked: the entry is gone", lambda: not box.checked and not os.path.exists(entry), 5)
        self.desk.key("Escape")
        self.expect("the advanced settings close",
                    lambda: not any(w.find_all(role="check box", name=name) for w in self.desk.windows()), 10)

    def leave(self):
        self.step("Leave from the tray menu")
        self.check(self.has_tray, "the tray menu is there")
        self.tray_command("IDM_EXIT")
        question = self.tr("msg_sure_exit")
        box = self.desk.window(lambda w: w.find_all(role="label", name=question), 10)
        self.check(box is not None, f"the client asks \"{question}\"")
        self.desk.click(box.find(role="push button", pred=lambda n: n.has(Atspi.StateType.IS_DEFAULT)))
        self.expect("the client's process ends", lambda: self.client.poll() is not None, 20)
        self.check(self.client.returncode == 0, f"it exits with status 0 (got {self.client.returncode})")

    def users_files(self, last_server):
        self.step("The user's files: in the user's configuration folder, nowhere else")
        folder = self.world.user_folder()
        uid = self.user_ids()[0]
        for name in ("config/config.ini", "err.log"):
            path = os.path.join(folder, name)
            self.check(os.path.isfile(path) and os.stat(path).st_uid == uid, f"{path} is there, the user's")
        self.check(os.stat(folder).st_mode & 0o077 == 0, f"{folder} is the user's alone")
        setting = self.world.config().get("setting", {})
        self.saw("config.ini [Setting]: " + ", ".join(f"{k}={v}" for k, v in sorted(setting.items())))
        self.check(setting.get("nasip") == self.world.server(last_server)["address"],
                   f"config.ini: nasip is {last_server}'s address")
        beside = [name for name in ("config", "err.log", "openvpn")
                  if os.path.exists(os.path.join(self.world.program, name))]
        self.check(not beside, f"nothing beside the program in {self.world.program}")

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--shots", help="folder for a screenshot of each stage")
    ap.add_argument("--display", help="use this X display instead of a virtual one")
    ap.add_argument("--tray-host", help="the stand-in notification area program (tests/ui/tray)")
    ap.add_argument("--switch-seconds", type=int, default=10, help="time on each server in the automatic run")
    ap.add_argument("--dump", action="store_true", help="print the main window's controls")
    ap.add_argument("--plan", choices=("full", "installed", "refused"), default="full",
                    help="the whole journey, or the shorter one of an installed client or of a refused user")
    args = ap.parse_args()
    journey = Journey(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    status = 0
    began = time.monotonic()
    try:
        journey.run()
        print(f"\nThe journey is complete ({time.monotonic() - began:.0f} s).")
        for what in journey.not_yet:
            print(f"Not in this build yet: {what}")
    except StepFailed as e:
        print(f"    FAILED: {e}", flush=True)
        journey.shot("failed")
        if args.dump and journey.desk is not None:
            for w in journey.desk.windows():
                print("\n".join(w.dump()))
        status = 1
    except Exception:
        traceback.print_exc()
        journey.shot("failed")
        status = 1
    finally:
        if status and journey.client is not None:
            try:
                out = open(os.path.join(journey.tmp, "marevo.out"), errors="replace").read()
                if out.strip():
                    print("--- client output\n" + out[-3000:])
            except OSError:
                pass
            try:
                out = open(os.path.join(journey.tmp, "xvfb.out"), errors="replace").read()
                print(f"--- the virtual X server {journey.display}\n" + out[-2000:])
                print(subprocess.run("ls -la /tmp/.X11-unix; cat /tmp/.X*-lock; ps -o pid,user,etime,args -C Xvfb; "
                                     "cat /proc/net/unix | grep X11", shell=True, capture_output=True,
                                     text=True).stdout)
            except OSError:
                pass
        journey.stop_all()
    return status


if __name__ == "__main__":
    sys.exit(main())
