#!/usr/bin/env python3
"""What a screen reader does with the application, for the process tests, over the session's
accessibility bus (AT-SPI, through pyatspi as Orca uses it).

  screen_reader.py enable
      Says on the session bus that a screen reader runs (as Orca does when it starts): the bus
      launcher starts the accessibility bus, and applications started from now on join it.
  screen_reader.py read PID WAIT [--remove PHONE] [--close] [--press BUTTON]
      Finds the panel's window "NAVELIX Hub" of process PID (waiting up to WAIT seconds for it
      and for its phones), and prints what it reads there as one line of JSON:
        {"window": ..., "phones": [{"name": ..., "remove": ...}], "loginSwitch": {...},
         "connect": {"enabled": ..., "description": ...}}
      --remove presses the "外す" button in the row of the phone named PHONE and adds "removed"
      and, once the row is gone from the window within WAIT seconds, "gone": true. --close then
      presses the window's own close button "閉じる" (where the window has one, on Wayland) and
      adds "closed". --press presses the window's button named BUTTON last (終了 ends the
      application) and adds "pressed".
  screen_reader.py layout PID WAIT PHONES WIDTH HEIGHT
      Once the panel's window shows PHONES phones, where its controls lie on a screen of WIDTH x
      HEIGHT: {"window": {"x", "y", "width", "height"}, "controls": [{"name", "role", "phone",
      "onScreen", "inScrollingList"}], "repeated": [names read again as their own description]}.
      A control inside a scrolling list counts when the list itself is on the screen.
  screen_reader.py keys PID WAIT KEY...
      Presses the keys one by one on the display that DISPLAY names, as a keyboard does (XTest),
      and after each reads where the focus went, waiting up to WAIT seconds for each: {"focus":
      [first focus, after key 1, ...]}, each {"name", "role", "phone"} ("phone": the row the
      control stands in). "Tab" waits for the focus to move; "Return" on a phone's 外す waits for
      the phone to go first.
  screen_reader.py guide PID WAIT [--unfocused]
      Reads the guide window (the window "NAVELIX Hub" without the login switch): its role, its
      name, where the focus is (waiting for the window to have it, unless --unfocused), its
      elements' names in reading order, its unnamed frames (lines drawn as elements) and the
      names read again as their own description.
"""

import json
import sys
import time

WINDOW = "NAVELIX Hub"
REMOVE = "外す"
CLOSE = "閉じる"
LOGIN_SWITCH = "ログイン時に開く"
CONNECT = "つなぐ"


def enable():
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for name in ("IsEnabled", "ScreenReaderEnabled"):
        bus.call_sync(
            "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
            GLib.Variant("(ssv)", ("org.a11y.Status", name, GLib.Variant("b", True))),
            None, Gio.DBusCallFlags.NONE, 10000, None)
    # The launcher starts the accessibility bus when it is first asked for it.
    reply = bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 10000, None)
    print(json.dumps({"bus": reply.unpack()[0] != ""}), flush=True)


def children(node):
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield child


def walk(node):
    yield node
    for child in children(node):
        yield from walk(child)


def application(pyatspi, pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            if app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def window(pyatspi, pid):
    app = application(pyatspi, pid)
    if app is None:
        return None
    for top in children(app):
        if top.name == WINDOW and top.getState().contains(pyatspi.STATE_SHOWING):
            for node in walk(top):
                # The panel's window, not the guide window of the same title.
                if node.name == LOGIN_SWITCH:
                    return top
    return None


def button_named(pyatspi, node, name):
    for inner in walk(node):
        if inner.name == name and inner.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            return inner
    return None


def phone_rows(pyatspi, top):
    """The phones' rows: for each 外す button, the nearest named element that holds it."""
    rows = []
    for button in walk(top):
        if button.name != REMOVE or button.getRole() != pyatspi.ROLE_PUSH_BUTTON:
            continue
        row = button.parent
        while row is not None and row != top and not row.name:
            row = row.parent
        if row is not None and row != top:
            rows.append((row, button))
    return rows


def read(top, pyatspi):
    result = {"window": top.name, "phones": [], "loginSwitch": None, "connect": None}
    for row, button in phone_rows(pyatspi, top):
        result["phones"].append({"name": row.name, "remove": button.name,
                                 "removeDescription": button.description})
    for node in walk(top):
        if node.name == LOGIN_SWITCH:
            state = node.getState()
            result["loginSwitch"] = {"role": node.getRoleName(),
                                     "checked": state.contains(pyatspi.STATE_CHECKED)}
    connect = button_named(pyatspi, top, CONNECT)
    if connect is not None:
        result["connect"] = {"enabled": connect.getState().contains(pyatspi.STATE_ENABLED),
                             "description": connect.description}
    return result


def look(pyatspi, pid):
    """The panel's window and what it reads there, or (None, None) when there is none yet or an
    element went away while it was read (a phone's row that was just removed)."""
    from gi.repository import GLib

    try:
        top = window(pyatspi, pid)
        return (top, read(top, pyatspi)) if top is not None else (None, None)
    except GLib.GError:
        return None, None


def extents(node):
    import pyatspi

    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return {"x": box.x, "y": box.y, "width": box.width, "height": box.height}


def inside(box, width, height):
    return (box["x"] >= 0 and box["y"] >= 0 and box["x"] + box["width"] <= width
            and box["y"] + box["height"] <= height and box["width"] > 0 and box["height"] > 0)


def row_of(pyatspi, node):
    """The name of the phone whose row holds `node` (a phone's 外す), or None."""
    if node.name != REMOVE:
        return None
    row = node.parent
    while row is not None and not row.name:
        row = row.parent
    return row.name if row is not None and row.getRole() != pyatspi.ROLE_FRAME else None


def repeated(top):
    return [node.name for node in walk(top) if node.name and node.description == node.name]


def scrolls(pyatspi, node):
    """Whether the element scrolls its content: a scroll pane, or one with a scroll bar of its
    own."""
    if node.getRole() == pyatspi.ROLE_SCROLL_PANE:
        return True
    for child in children(node):
        if child.getRole() == pyatspi.ROLE_SCROLL_BAR:
            return True
        if any(inner.getRole() == pyatspi.ROLE_SCROLL_BAR for inner in children(child)):
            return True
    return False


def controls_layout(pyatspi, top, width, height):
    controls = []
    for node in walk(top):
        if node.getRole() not in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX):
            continue
        if not node.getState().contains(pyatspi.STATE_VISIBLE):
            continue
        box = extents(node)
        scrolling = None
        up = node.parent
        while up is not None and up != top:
            if scrolls(pyatspi, up):
                scrolling = up
                break
            up = up.parent
        controls.append({"name": node.name, "role": node.getRoleName(),
                         "phone": row_of(pyatspi, node),
                         "onScreen": inside(box, width, height),
                         "inScrollingList": scrolling is not None
                         and inside(extents(scrolling), width, height)})
    return controls


def focused(pyatspi, top):
    for node in walk(top):
        if node.getState().contains(pyatspi.STATE_FOCUSED) and node != top:
            return node
    return None


def describe(pyatspi, node):
    if node is None:
        return None
    return {"name": node.name, "role": node.getRoleName(), "phone": row_of(pyatspi, node)}


class Keyboard:
    """Key presses on the X display, as a keyboard makes them (the XTest extension)."""

    def __init__(self):
        import ctypes

        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtest = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtest.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                 ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")

    def press(self, key):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(key.encode()))
        self.xtest.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtest.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)


def same(a, b):
    return a is not None and b is not None and a == b


def keys(pyatspi, pid, patience, names):
    from gi.repository import GLib

    def settle(accept):
        """The focused element once `accept` takes it, read again when the tree changes. Each
        key has the whole patience: on a busy machine a long run of keys takes longer than one
        change may."""
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            try:
                top = window(pyatspi, pid)
                if top is not None:
                    node = focused(pyatspi, top)
                    if node is not None and accept(top, node):
                        return top, node, describe(pyatspi, node)
            except GLib.GError:
                pass
            time.sleep(0.1)
        return None, None, None

    top, node, seen = settle(lambda top, node: True)
    result = {"focus": [seen]}
    if node is None:
        return result
    keyboard = Keyboard()
    for name in names:
        before = seen
        before_path = path_of(node)
        phones = len(phone_rows(pyatspi, top))
        keyboard.press(name)
        if name == "Tab":
            top, node, seen = settle(lambda t, n: path_of(n) != before_path or
                                     not same(describe(pyatspi, n), before))
        else:
            top, node, seen = settle(lambda t, n: len(phone_rows(pyatspi, t)) != phones
                                     or before["name"] != REMOVE)
        result["focus"].append(seen)
        if node is None:
            break
    return result


def path_of(node):
    """Where the element stands in its window: its index under each parent."""
    path = []
    while node is not None and node.parent is not None:
        path.append(node.getIndexInParent())
        node = node.parent
    return list(reversed(path))


def guide_window(pyatspi, pid):
    app = application(pyatspi, pid)
    if app is None:
        return None
    for top in children(app):
        if top.name == WINDOW and top.getState().contains(pyatspi.STATE_SHOWING):
            if all(node.name != LOGIN_SWITCH for node in walk(top)):
                return top
    return None


def read_guide(pyatspi, pid, deadline, focus_awaited):
    from gi.repository import GLib

    result = None
    while time.monotonic() < deadline:
        try:
            top = guide_window(pyatspi, pid)
            if top is not None:
                node = focused(pyatspi, top)
                result = {"role": top.getRoleName(), "name": top.name,
                          "focus": describe(pyatspi, node),
                          "reading": [n.name for n in walk(top) if n.name and n != top],
                          "unnamedFrames": sum(1 for n in walk(top) if n != top and not n.name
                                               and n.getRole() == pyatspi.ROLE_FRAME),
                          "repeated": repeated(top)}
                if node is not None or not focus_awaited:
                    return result
        except GLib.GError:
            pass
        time.sleep(0.2)
    return result or {"role": None}


def press(button):
    action = button.queryAction()
    for index in range(action.nActions):
        if action.getName(index).lower() in ("press", "click"):
            return action.doAction(index)
    return action.doAction(0)


def main(arguments):
    if arguments[:1] == ["enable"]:
        enable()
        return 0
    if len(arguments) < 3 or arguments[0] not in ("read", "layout", "keys", "guide"):
        print(__doc__, file=sys.stderr)
        return 2
    import pyatspi

    pid, deadline = int(arguments[1]), time.monotonic() + float(arguments[2])
    options = arguments[3:]
    if arguments[0] == "keys":
        result = keys(pyatspi, pid, float(arguments[2]), options)
        print(json.dumps(result, ensure_ascii=False), flush=True)
        return 0
    if arguments[0] == "guide":
        guide = read_guide(pyatspi, pid, deadline, "--unfocused" not in options)
        print(json.dumps(guide, ensure_ascii=False), flush=True)
        return 0
    if arguments[0] == "layout":
        phones, width, height = (int(value) for value in options[:3])
        while time.monotonic() < deadline:
            top, seen = look(pyatspi, pid)
            if seen is not None and len(seen["phones"]) >= phones:
                result = {"window": extents(top),
                          "controls": controls_layout(pyatspi, top, width, height),
                          "repeated": repeated(top)}
                print(json.dumps(result, ensure_ascii=False), flush=True)
                return 0
            time.sleep(0.2)
        print(json.dumps({"window": None}), flush=True)
        return 1
    phone = options[options.index("--remove") + 1] if "--remove" in options else None
    result = None
    top = None
    while time.monotonic() < deadline:
        top, seen = look(pyatspi, pid)
        if seen is not None:
            result = seen
            if result["phones"]:
                break
        time.sleep(0.2)
    if result is None:
        print(json.dumps({"window": None}), flush=True)
        return 1
    if phone is not None:
        rows = [(row, button) for row, button in phone_rows(pyatspi, top)
                if row.name == phone] if top is not None else []
        result["removed"] = bool(rows) and bool(press(rows[0][1]))
        while result["removed"] and time.monotonic() < deadline:
            top, seen = look(pyatspi, pid)
            if seen is not None and all(p["name"] != phone for p in seen["phones"]):
                result["gone"] = True
                break
            time.sleep(0.2)
    if "--close" in options:
        close = button_named(pyatspi, top, CLOSE) if top is not None else None
        result["closed"] = close is not None and bool(press(close))
    if "--press" in options:
        button = button_named(pyatspi, top, options[options.index("--press") + 1]) \
            if top is not None else None
        result["pressed"] = button is not None and bool(press(button))
    print(json.dumps(result, ensure_ascii=False), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
