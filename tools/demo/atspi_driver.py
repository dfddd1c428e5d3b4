"""Reading a window's controls the way a screen reader does (the AT-SPI
bus) and acting on them as a person would (xdotool on the X display)."""
import os
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


class NotFound(Exception):
    pass


def wait_until(what, timeout, interval=0.1):
    """Polls `what` until it returns something true; returns that value, or
    None when the time is up."""
    end = time.monotonic() + timeout
    while True:
        try:
            value = what()
        except (NotFound, gi.repository.GLib.Error):
            value = None
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(interval)


class Node:
    """One accessible object, always read fresh (no cached names)."""

    def __init__(self, acc):
        self.acc = acc

    def _fresh(self):
        try:
            self.acc.clear_cache()
        except Exception:
            pass
        return self.acc

    @property
    def role(self):
        return self._fresh().get_role_name()

    @property
    def name(self):
        return self._fresh().get_name() or ""

    @property
    def text(self):
        """An edit's contents, else the name (a label's text)."""
        acc = self._fresh()
        iface = acc.get_text_iface()
        if iface is not None:
            return Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc))
        return self.name

    def states(self):
        return self._fresh().get_state_set()

    def has(self, state):
        return self.states().contains(state)

    @property
    def showing(self):
        return self.has(Atspi.StateType.SHOWING)

    @property
    def enabled(self):
        return self.has(Atspi.StateType.ENABLED)

    @property
    def checked(self):
        return self.has(Atspi.StateType.CHECKED)

    @property
    def selected(self):
        return self.has(Atspi.StateType.SELECTED)

    def children(self):
        acc = self._fresh()
        out = []
        for i in range(acc.get_child_count()):
            child = acc.get_child_at_index(i)
            if child is not None:
                out.append(Node(child))
        return out

    def walk(self):
        yield self
        for c in self.children():
            yield from c.walk()

    def find_all(self, role=None, name=None, pred=None):
        out = []
        for n in self.walk():
            try:
                if role is not None and n.role != role:
                    continue
                if name is not None and n.name != name:
                    continue
                if pred is not None and not pred(n):
                    continue
            except gi.repository.GLib.Error:
                continue
            out.append(n)
        return out

    def find(self, role=None, name=None, pred=None):
        found = self.find_all(role, name, pred)
        if not found:
            raise NotFound(f"{role or 'control'} {name!r}")
        return found[0]

    def table(self):
        """Cell texts and nodes of a list or table: [[(text, node), ...], ...]."""
        acc = self._fresh()
        if acc.get_table_iface() is None:
            return []
        rows = Atspi.Table.get_n_rows(acc)
        cols = Atspi.Table.get_n_columns(acc)
        out = []
        for r in range(rows):
            row = []
            for c in range(cols):
                cell = Atspi.Table.get_accessible_at(acc, r, c)
                node = Node(cell) if cell is not None else None
                row.append(((node.name if node else ""), node))
            out.append(row)
        return out

    def center(self):
        ext = self._fresh().get_extents(Atspi.CoordType.SCREEN)
        return ext.x + ext.width // 2, ext.y + ext.height // 2

    def extents(self):
        ext = self._fresh().get_extents(Atspi.CoordType.SCREEN)
        return ext.x, ext.y, ext.width, ext.height

    def dump(self, depth=0):
        lines = []
        for c in [self]:
            text = c.text if c.role in ("text", "password text") else ""
            lines.append("  " * depth + f"{c.role} {c.name!r}" + (f" text={text!r}" if text else ""))
            for k in c.children():
                lines.extend(k.dump(depth + 1))
        return lines


class Desktop:
    """The X display and the application on the accessibility bus."""

    def __init__(self, display, app_name="marevo"):
        self.display = display
        self.app_name = app_name

    def app(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            a = desktop.get_child_at_index(i)
            if a is not None and a.get_name() == self.app_name:
                return Node(a)
        raise NotFound(f"application {self.app_name}")

    def windows(self):
        """The application's top-level windows that are showing."""
        try:
            return [w for w in self.app().children() if w.showing]
        except NotFound:
            return []

    def window(self, pred, timeout=10):
        return wait_until(lambda: next((w for w in self.windows() if pred(w)), None), timeout)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], check=True, env={**os.environ, "DISPLAY": self.display},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

    def click(self, node, button=1, double=False):
        x, y = node.center()
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", "--repeat", 2 if double else 1, button)

    def ctrl_click(self, node):
        x, y = node.center()
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("keydown", "ctrl")
        try:
            self.xdotool("click", 1)
        finally:
            self.xdotool("keyup", "ctrl")

    def click_at(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", button)

    def type_into(self, node, text):
        """Clicks into an edit, empties it and types the text."""
        self.click(node)
        self.xdotool("key", "--clearmodifiers", "ctrl+a", "BackSpace")
        self.xdotool("type", "--delay", 15, text)

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def screenshot(self, path):
        from PIL import ImageGrab

        ImageGrab.grab(xdisplay=self.display).save(path)
