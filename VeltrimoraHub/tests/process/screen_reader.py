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
    """The phones' rows: a named element that holds a 外す button, other than the whole list."""
    rows = []
    for node in walk(top):
        if not node.name or node.getRole() == pyatspi.ROLE_PUSH_BUTTON:
            continue
        buttons = [b for b in walk(node)
                   if b.name == REMOVE and b.getRole() == pyatspi.ROLE_PUSH_BUTTON]
        if len(buttons) == 1 and node.getRole() != pyatspi.ROLE_FRAME:
            rows.append((node, buttons[0]))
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
    if len(arguments) < 3 or arguments[0] != "read":
        print(__doc__, file=sys.stderr)
        return 2
    import pyatspi

    pid, deadline = int(arguments[1]), time.monotonic() + float(arguments[2])
    options = arguments[3:]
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
