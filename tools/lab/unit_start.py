#!/usr/bin/python3
"""Starts a socket-activated service the way systemd does, from its installed
units, on a machine where systemd is not PID 1 (containers, CI): for the
tests of an installed package.

  unit_start.py /usr/lib/systemd/system/NAME.socket

From the socket unit: ListenStream (a path), SocketUser, SocketGroup,
SocketMode, DirectoryMode, RemoveOnStop. From the service it activates
(Service=, else NAME.service beside it): ExecStart, UMask,
RuntimeDirectory(Mode, Preserve) and ConfigurationDirectory(Mode), made
before each start as systemd makes them.

The socket is bound and given its owner and mode before it listens, and
"listening at PATH" is printed. On the first connection the service is
started with the socket as descriptor 3 (LISTEN_FDS, LISTEN_PID,
LISTEN_FDNAMES) and a minimal environment, as ExecStart says; when it
leaves, the next connection starts it again. SIGTERM or SIGINT stops the
service (SIGTERM, then SIGKILL after TimeoutStopSec) and removes what
RemoveOnStop and RuntimeDirectoryPreserve say to.

Not emulated: the service's sandboxing (Protect*, capabilities, filters).
"""
import grp
import os
import pwd
import select
import shlex
import shutil
import signal
import socket
import sys
import time


def read_unit(path):
    """[section] -> {key: [values]}; later values append, as systemd reads
    most list settings."""
    sections = {}
    current = None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], {})
                continue
            if current is None or "=" not in line:
                continue
            key, value = (s.strip() for s in line.split("=", 1))
            current.setdefault(key, []).append(value)
    return sections


def last(section, key, default=None):
    values = section.get(key)
    return values[-1] if values else default


def boolean(text):
    return (text or "").lower() in ("1", "yes", "true", "on")


def seconds(text, default):
    if not text:
        return default
    text = text.strip()
    for suffix, factor in (("ms", 0.001), ("min", 60), ("s", 1)):
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * factor
    return float(text)


def say(text):
    print(f"unit_start: {text}", flush=True)


def make_directories(names, base, mode):
    made = []
    for name in names:
        for part in name.split():
            path = os.path.join(base, part)
            os.makedirs(path, exist_ok=True)
            os.chown(path, 0, 0)
            os.chmod(path, mode)
            made.append(path)
    return made


def main():
    if len(sys.argv) != 2 or not sys.argv[1].endswith(".socket"):
        sys.exit(__doc__)
    socket_path = os.path.abspath(sys.argv[1])
    sock_unit = read_unit(socket_path)["Socket"]
    name = os.path.basename(socket_path)[: -len(".socket")]
    service_name = last(sock_unit, "Service", name + ".service")
    service = read_unit(os.path.join(os.path.dirname(socket_path), service_name))["Service"]

    listen = last(sock_unit, "ListenStream")
    if not listen or not listen.startswith("/"):
        sys.exit(f"unit_start: only a socket path is supported as ListenStream (got {listen!r})")
    user = pwd.getpwnam(last(sock_unit, "SocketUser", "root")).pw_uid
    group_name = last(sock_unit, "SocketGroup")
    group = grp.getgrnam(group_name).gr_gid if group_name else 0
    mode = int(last(sock_unit, "SocketMode", "0666"), 8)
    os.makedirs(os.path.dirname(listen), mode=int(last(sock_unit, "DirectoryMode", "0755"), 8), exist_ok=True)

    # Closed until its owner and mode are set.
    old_mask = os.umask(0o177)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.lexists(listen):
        os.unlink(listen)
    listener.bind(listen)
    os.umask(old_mask)
    os.chown(listen, user, group)
    os.chmod(listen, mode)
    listener.listen(int(last(sock_unit, "Backlog", "128")))
    listener.set_inheritable(True)
    say(f"listening at {listen}")

    command = shlex.split(last(service, "ExecStart", ""))
    while command and command[0][:1] in "-@+!:":
        command[0] = command[0][1:]
    if not command:
        sys.exit("unit_start: the service has no ExecStart")
    umask = int(last(service, "UMask", "0022"), 8)
    runtime = service.get("RuntimeDirectory", [])
    runtime_mode = int(last(service, "RuntimeDirectoryMode", "0755"), 8)
    preserve = last(service, "RuntimeDirectoryPreserve", "no").lower()
    configuration = service.get("ConfigurationDirectory", [])
    configuration_mode = int(last(service, "ConfigurationDirectoryMode", "0755"), 8)
    stop_timeout = seconds(last(service, "TimeoutStopSec"), 90)

    stopping = False
    child = None

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    made_runtime = []
    while not stopping:
        try:
            ready, _, _ = select.select([listener], [], [], 0.2)
        except InterruptedError:
            continue
        if not ready:
            continue
        made_runtime = make_directories(runtime, "/run", runtime_mode)
        made_config = make_directories(configuration, "/etc", configuration_mode)
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "LANG": "C.UTF-8", "LISTEN_FDS": "1", "LISTEN_FDNAMES": os.path.basename(socket_path)}
        if made_runtime:
            env["RUNTIME_DIRECTORY"] = ":".join(made_runtime)
        if made_config:
            env["CONFIGURATION_DIRECTORY"] = ":".join(made_config)
        say("starting " + " ".join(command))
        child = os.fork()
        if child == 0:
            try:
                os.dup2(listener.fileno(), 3)
                os.set_inheritable(3, True)
                os.closerange(4, 1024)
                env["LISTEN_PID"] = str(os.getpid())
                os.umask(umask)
                os.chdir("/")
                os.setsid()
                os.execve(command[0], command, env)
            finally:
                os._exit(127)
        while not stopping:
            pid, status = os.waitpid(child, os.WNOHANG)
            if pid:
                say(f"the service left with status {os.waitstatus_to_exitcode(status)}")
                child = None
                if preserve == "no":
                    for path in made_runtime:
                        shutil.rmtree(path, ignore_errors=True)
                break
            time.sleep(0.05)

    if child:
        # KillMode=mixed: SIGTERM to the service, what is left after the
        # time-out is killed.
        os.kill(child, signal.SIGTERM)
        end = time.monotonic() + stop_timeout
        gone = False
        while not gone and time.monotonic() < end:
            gone = os.waitpid(child, os.WNOHANG)[0] != 0
            time.sleep(0 if gone else 0.05)
        if not gone:
            os.killpg(child, signal.SIGKILL)
            os.waitpid(child, 0)
        say("the service stopped")
    listener.close()
    if boolean(last(sock_unit, "RemoveOnStop")) and os.path.lexists(listen):
        os.unlink(listen)
    if preserve == "no":
        for path in made_runtime:
            shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
