#!/usr/bin/python3
"""The Windows client under wine, on a virtual X display of its own with a
window manager, driven as a person would (xdotool) and photographed.

  window_test.py journey --bin DIR --service PATH --child PATH --shots DIR [--langs chs,cht,eng]
      In a fresh program folder per language: the log-in against
      marevo-service on loopback, the main window with the servers and their
      latencies (ICMP echo to loopback addresses), both settings dialogs, and
      an OpenVPN connect through the stand-in openvpn.exe (mv_win_child)
      that reaches "connected". A screenshot of each stage.
  window_test.py setup --setup PATH --shots DIR
      The installer, silent, into its default folder: the client starts
      from the installed folder (from another current folder) and shows its
      log-in; the silent uninstaller leaves no file of ours in the prefix.

--prefix names the wine prefix, made when missing. It is the windows' own:
wine picks the display driver of every program of a prefix when its
desktop process starts, so one started without a display (as the other
Windows tests start theirs) would leave the windows with none. Its wine
server is ended when the test ends, with the X server.
"""
import argparse
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

# The main window's controls, in its own coordinates (res/ui/main_dialog.ui).
MAIN_SIZE = (868, 582)
FIRST_ROW = (260, 142)
TYPE_UDP = (362, 384)
CONNECT = (301, 482)
SETTINGS = (552, 525)
# The log-in dialog is laid out; it opens with the user name focused.

CLIENT_CLASS = "marevo.exe"


def log(text):
    print(text, flush=True)


def wait_until(what, timeout, interval=0.1):
    end = time.monotonic() + timeout
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(interval)


class Desktop:
    """Xvfb with openbox, on a display number the server picks."""

    def __init__(self, scratch):
        self.scratch = scratch
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("the X server did not start")
        self.display = ":" + number
        self.env = {**os.environ, "DISPLAY": self.display}
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # openbox owns the screen once it answers as the window manager.
        wait_until(lambda: "_NET_SUPPORTING_WM_CHECK" in self.run_out("xprop", "-root"), 10)

    def close(self):
        for p in (self.wm, self.xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def run_out(self, *args):
        r = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        return r.stdout

    def xdotool(self, *args):
        return self.run_out("xdotool", *map(str, args)).split()

    def windows(self, wm_class=CLIENT_CLASS):
        return self.xdotool("search", "--onlyvisible", "--class", wm_class)

    def geometry(self, window):
        """Where the window's own area lies on the screen (inside the frame)."""
        out = self.run_out("xwininfo", "-id", window)
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
                int(values["Height"]))

    def name(self, window):
        return self.run_out("xdotool", "getwindowname", window).strip()

    def activate(self, window):
        self.xdotool("windowactivate", "--sync", window)
        time.sleep(0.3)

    def click(self, window, point):
        self.xdotool("mousemove", "--window", window, "--sync", point[0], point[1])
        time.sleep(0.1)
        self.xdotool("click", 1)

    def keys(self, *keys):
        self.xdotool("key", "--delay", 80, *keys)

    def type(self, text):
        self.xdotool("type", "--delay", 60, text)

    def shot(self, path, window=None):
        from PIL import ImageGrab
        image = ImageGrab.grab(xdisplay=self.display)
        if window:
            # The window with its frame and a margin.
            x, y, w, h = self.geometry(window)
            image = image.crop((max(0, x - 12), max(0, y - 36), min(image.width, x + w + 12),
                                min(image.height, y + h + 12)))
        image.save(path)
        log(f"    screenshot: {path}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """marevo-service on loopback with the demo's data, its servers moved to
    loopback addresses (ICMP echo goes nowhere else), its release the
    Windows program's."""

    def __init__(self, binary, scratch):
        demo = pathlib.Path(__file__).resolve().parents[3].joinpath("tools", "service", "demo.ini").read_text(
            encoding="utf-8")
        data = pathlib.Path(scratch, "service.ini")
        demo = re.sub(r"198\.18\.0\.(\d+)", lambda m: f"127.0.0.{int(m.group(1)) + 1}", demo)
        # The published release names the Windows program.
        demo = demo.replace("[release.UPDATE]\nmarevo=", "[release.UPDATE]\nmarevo.exe=")
        data.write_text(demo, encoding="utf-8")
        # The key it signs the version file with, named relative to its data.
        key = pathlib.Path(binary).with_name("marevo-service.key.pem")
        shutil.copyfile(key, pathlib.Path(scratch, key.name))
        self.port = free_port()
        self.requests = pathlib.Path(scratch, "requests.jsonl")
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--data", str(data),
                                      "--log", str(self.requests)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(self.answers, 10):
            raise RuntimeError("marevo-service did not start")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def answers(self):
        try:
            with urllib.request.urlopen(self.url("/version.ini"), timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def version_file(self):
        with urllib.request.urlopen(self.url("/version.ini"), timeout=5) as r:
            return r.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Wine:
    """The prefix of the windows, its server started on the given desktop."""

    def __init__(self, wine, prefix, desktop):
        self.wine = wine
        self.prefix = pathlib.Path(prefix)
        self.env = dict(desktop.env)
        self.env["WINEPREFIX"] = str(self.prefix)
        self.env.setdefault("WINEDEBUG", "-all")
        # No Mono or Gecko prompts, no menu entries on the build machine and
        # no links handed on to its browser.
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe,winebrowser.exe=d"
        self.server("-k")
        kernel = self.prefix / "drive_c" / "windows" / "system32" / "kernel32.dll"
        for attempt in range(2):
            if (self.prefix / "system.reg").exists() and kernel.exists():
                break
            # A prefix whose making was cut short (a loaded machine, a killed
            # run) cannot start a program: made again from nothing.
            shutil.rmtree(self.prefix, ignore_errors=True)
            log(f"  making the wine prefix {self.prefix}")
            subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # wineboot may return before its setup ends: wait for it.
            subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        if not kernel.exists():
            raise RuntimeError(f"wineboot did not make a usable prefix at {self.prefix}")
        # The desktop process starts here, on this display.
        self.run("cmd", "/c", "exit")
        self.forget_instance()
        map_cjk_fonts(self)

    def server(self, *args):
        subprocess.run(["wineserver", *args], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args, timeout=120, cwd=None):
        return subprocess.run([self.wine, *args], env=self.env, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def start(self, *args, cwd, out, **extra):
        return subprocess.Popen([self.wine, *args], env={**self.env, **extra}, cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def forget_instance(self):
        """Removes the instance lock and socket a client ended by the test
        left in the user's folder. A fresh wine server hands out the same
        process ids again, so the next client could find its own id in it."""
        for path in self.prefix.glob("drive_c/users/*/0x9bf663eb*"):
            path.unlink()

    def close(self):
        self.server("-k")


# Chinese text in fonts the toolkit or Windows ask for by name (the dialog
# fonts and the CJK fallbacks of a Chinese Windows) is drawn with the build
# machine's Noto CJK fonts, which wine finds through fontconfig.
FONT_REPLACEMENTS = {
    "SimSun": "Noto Sans CJK SC", "NSimSun": "Noto Sans CJK SC", "SimHei": "Noto Sans CJK SC",
    "Microsoft YaHei": "Noto Sans CJK SC", "Microsoft YaHei UI": "Noto Sans CJK SC",
    "PMingLiU": "Noto Sans CJK TC", "MingLiU": "Noto Sans CJK TC",
    "Microsoft JhengHei": "Noto Sans CJK TC", "Microsoft JhengHei UI": "Noto Sans CJK TC",
}


def map_cjk_fonts(wine):
    for name, font in FONT_REPLACEMENTS.items():
        wine.run("reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", name, "/d", font, "/f")


def language_texts(folder, code):
    texts = {}
    for line in pathlib.Path(folder, "language", code + ".lng").read_text(encoding="utf-8-sig").splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            texts[key.strip()] = value.strip()
    return texts


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    log(f"  ok: {what}")


def stop(proc):
    """Ends a program we started (the wine process is the program itself)."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def make_program_folder(bin_dir, child, folder, code, version_file):
    folder.mkdir(parents=True)
    shutil.copy2(pathlib.Path(bin_dir, "marevo.exe"), folder)
    shutil.copy2(pathlib.Path(bin_dir, "skin.sk"), folder)
    for sub in ("language", "config", "openvpn", "route"):
        shutil.copytree(pathlib.Path(bin_dir, sub), folder / sub)
    (folder / "config" / "config.ini").write_text(f"[Setting]\nlanguage={code}\n", encoding="utf-8")
    (folder / "config" / "version.ini").write_bytes(version_file)
    # OpenVPN for Windows is the tests' stand-in: it lists one TAP adapter,
    # asks for the credentials, says the tunnel is up and waits for the
    # exit event (tests/win32/child_main.cpp).
    openvpn = folder / "openvpn"
    shutil.copy2(child, openvpn / "openvpn.exe")
    (openvpn / "openvpn.exe.out").write_bytes(b"'Local Area Connection 2' {4F2A-11}\n")
    (openvpn / "openvpn.exe.service").write_bytes(b"")
    # The service's CA, which a release ships beside the template (without
    # it no OpenVPN connect is tried); the stand-in reads nothing of it, so
    # any certificate does: one made for this run.
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(folder / "ca.key"), "-out", str(openvpn / "ca.crt"), "-days", "1",
                    "-subj", "/CN=marevo-windows-journey"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    (folder / "ca.key").unlink()


def journey(args):
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="mvwin-gui-"))
    shots = pathlib.Path(args.shots)
    shots.mkdir(parents=True, exist_ok=True)
    desktop = Desktop(scratch)
    wine = service = None
    failures = 0
    try:
        wine = Wine(args.wine, args.prefix, desktop)
        service = Service(args.service, scratch)
        version_file = service.version_file()
        for code in args.langs.split(","):
            log(f"== {code}")
            try:
                journey_in(desktop, wine, service, args, scratch, shots, code, version_file)
            except Failure as e:
                failures += 1
                log(f"  FAILED ({code}): {e}")
                for name in ("client.err", "marevo/err.log"):
                    path = scratch / code / name
                    if path.exists():
                        log(f"  --- {name}:\n" + path.read_text(encoding="utf-8", errors="replace")[-3000:])
    finally:
        if service:
            service.close()
        if wine:
            wine.close()
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(args.langs.split(',')) - failures} passed, {failures} failed")
    return 1 if failures else 0


def journey_in(desktop, wine, service, args, scratch, shots, code, version_file):
    folder = scratch / code / "marevo"
    make_program_folder(args.bin, args.child, folder, code, version_file)
    texts = language_texts(folder, code)
    calls = scratch / code / "calls.log"
    out = open(scratch / code / "client.err", "wb")
    # Started from another folder: the client works in its own.
    client = wine.start(str(folder / "marevo.exe"), cwd=scratch, out=out, MV_CALLS_LOG=str(calls))
    try:
        login = wait_until(lambda: desktop.windows(), 60, 0.2)
        check(login, "the log-in window is shown")
        login = login[0]
        time.sleep(1.5)
        desktop.shot(shots / f"{code}-login.png", login)
        check((folder / "err.log").exists(), "the error log is written in the program folder")
        desktop.activate(login)
        desktop.type("demo")
        desktop.keys("Tab")
        desktop.type("demo")
        desktop.keys("Return")

        def main_window():
            for w in desktop.windows():
                _, _, width, height = desktop.geometry(w)
                if (width, height) == MAIN_SIZE:
                    return w
            return None

        main = wait_until(main_window, 60, 0.2)
        if not main:
            desktop.shot(shots / f"{code}-login-failed.png")
        check(main, "the main window follows the log-in")
        requests = service.requests.read_text(encoding="utf-8")
        check("demo" in requests, "the service saw the account's log-in")
        # Latencies: every server answers from loopback well within the
        # test's time; the list fills in a few seconds.
        time.sleep(6)
        # A note may pop up over the desktop; the main window in front.
        desktop.activate(main)
        desktop.shot(shots / f"{code}-main.png", main)

        # The settings dialog of the button, closed with Escape.
        before = set(desktop.windows())
        desktop.click(main, SETTINGS)
        dialog = wait_until(lambda: [w for w in desktop.windows() if w not in before], 15, 0.2)
        check(dialog, "the advanced settings dialog opens")
        time.sleep(1)
        desktop.shot(shots / f"{code}-advanced-settings.png", dialog[0])
        desktop.keys("Escape")
        check(wait_until(lambda: dialog[0] not in desktop.windows(), 10, 0.2), "it closes with Escape")

        # OpenVPN over UDP to the first server.
        desktop.activate(main)
        desktop.click(main, FIRST_ROW)
        desktop.click(main, TYPE_UDP)
        desktop.click(main, CONNECT)
        connected = texts.get("str_connect_ok", "Connected")

        def auth_answered():
            return calls.exists() and "auth|demo|demo" in calls.read_text(errors="replace")

        check(wait_until(auth_answered, 60, 0.3), "OpenVPN is started and answered with the account")
        check("|--service|marevo_exit_event|0" in calls.read_text(errors="replace"),
              "OpenVPN runs as a service of the exit event")
        # The status texts the window shows go to standard error too.
        status = lambda: (scratch / code / "client.err").read_text(encoding="utf-8", errors="replace")
        check(wait_until(lambda: connected in status().splitlines(), 30, 0.3), f"the window says {connected!r}")
        # Connected, the window goes to the tray and a note pops up: the
        # whole desktop.
        time.sleep(2)
        desktop.shot(shots / f"{code}-connected.png")
        check(client.poll() is None, "the client runs on, connected")
    finally:
        stop(client)
        wine.forget_instance()
        out.close()


def setup(args):
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="mvwin-setup-"))
    shots = pathlib.Path(args.shots)
    shots.mkdir(parents=True, exist_ok=True)
    desktop = Desktop(scratch)
    try:
        wine = Wine(args.wine, args.prefix, desktop)
    except BaseException:
        desktop.close()
        raise
    drive = wine.prefix / "drive_c"
    installed = drive / "Program Files" / "marevo"
    menu = drive / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "marevo"
    failures = 0
    try:
        ours_before = set(files_of_ours(drive))
        r = wine.run(args.setup, "/S", cwd=scratch, timeout=180)
        check(r.returncode == 0, "the silent install ends with 0")
        for name in ("marevo.exe", "mvupdate.exe", "uninstall.exe", "skin.sk", "language/chs.lng",
                     "language/cht.lng", "language/eng.lng", "config/template.dll", "openvpn/template.ovpn",
                     "route/addroute.tem"):
            check((installed / name).is_file(), f"installed: {name}")
        check((menu / "marevo.lnk").is_file(), "the start menu has the client")
        key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\marevo"
        check(reg_has(wine, key), "the uninstall entry is registered")

        client = wine.start(str(installed / "marevo.exe"), cwd=scratch, out=subprocess.DEVNULL)
        try:
            login = wait_until(lambda: desktop.windows(), 60, 0.2)
            check(login, "the installed client shows its log-in")
            time.sleep(1.5)
            desktop.shot(shots / "installed-login.png", login[0])
            check((installed / "config" / "config.ini").is_file(), "it works in the installed folder")
        finally:
            stop(client)
            wine.forget_instance()

        wine.run(str(installed / "uninstall.exe"), "/S", cwd=scratch)
        # The uninstaller runs from a copy of itself in the temporary folder
        # and returns at once: wait for its work.
        check(wait_until(lambda: not installed.exists(), 60, 0.3), "the silent uninstall removes the program folder")
        check(not menu.exists(), "and the start menu entry")
        check(wait_until(lambda: not reg_has(wine, key), 20, 0.5), "and the uninstall entry")
        left = sorted(set(files_of_ours(drive)) - ours_before)
        check(not left, "no file of ours is left in the prefix" + (f": {left}" if left else ""))
    except Failure as e:
        failures = 1
        log(f"  FAILED: {e}")
    finally:
        wine.close()
        desktop.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{1 - failures} passed, {failures} failed")
    return failures


def files_of_ours(drive):
    """Files and folders in the prefix named like the program's."""
    pattern = re.compile(r"^(marevo|mvupdate|0x9bf663eb)", re.IGNORECASE)
    for root, dirs, files in os.walk(drive):
        for name in dirs + files:
            if pattern.match(name):
                yield os.path.join(root, name)


def reg_has(wine, key):
    return wine.run("reg", "query", key).returncode == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", default=shutil.which("wine64") or "wine")
    ap.add_argument("--prefix", required=True)
    sub = ap.add_subparsers(dest="what", required=True)
    j = sub.add_parser("journey")
    j.add_argument("--bin", required=True)
    j.add_argument("--service", required=True)
    j.add_argument("--child", required=True)
    j.add_argument("--shots", required=True)
    j.add_argument("--langs", default="chs,cht,eng")
    s = sub.add_parser("setup")
    s.add_argument("--setup", required=True)
    s.add_argument("--shots", required=True)
    args = ap.parse_args()
    return journey(args) if args.what == "journey" else setup(args)


if __name__ == "__main__":
    sys.exit(main())
