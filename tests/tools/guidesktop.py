"""A desktop of its own for end-to-end tests of the real program's windows.

    with Desktop(workdir, (1920, 1080)) as desk:
        env = desk.env(home_env(home))          # for programs shown on this desktop
        ...
        app = desk.app(pid)                     # the program's windows, by process id
        button = app.wait(role="push button", name="发送给 [B] (3 个文件)", timeout=5)
        desk.click(button)                      # a real pointer click
        desk.screenshot(app.wait(role="frame"), "step")

Pieces: an Xvfb screen (no window manager), a private D-Bus session bus on a
file-system socket, and the accessibility bus of at-spi2-core on it. File-system
sockets are reachable from every network namespace, so programs run inside the hosts
of a netns lab show their windows here and are read here.

How the test drives the windows, and why:
- widgets are found through the accessibility tree (AT-SPI, Debian's python3-pyatspi):
  by role and shown text, with their place on the screen and the process they belong
  to, so two copies of the program on one screen are told apart and nothing depends
  on pixel positions of a layout;
- input is real: xdotool moves the X pointer and presses its button through the X
  server's XTEST extension, so a click reaches the program the way a user's does
  (X event, Qt's event delivery, the widget's signal), not through an accessibility
  action that calls the slot;
- screenshots of a window's area are taken from the X screen with ffmpeg's x11grab.

Needs Xvfb, dbus-daemon, at-spi2-core, python3-pyatspi (Debian's /usr/bin/python3),
xdotool and ffmpeg; missing() names what is not installed.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

ATSPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
DEBIAN_PYTHON = "/usr/bin/python3"


def missing():
    """What this machine lacks to run a desktop; empty when nothing."""
    lacking = [tool for tool in ("Xvfb", "dbus-daemon", "xdotool", "ffmpeg") if not shutil.which(tool)]
    if not os.access(ATSPI_LAUNCHER, os.X_OK):
        lacking.append("at-spi2-core")
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        lacking.append("python3-pyatspi")
    return lacking


def reexec_with_pyatspi():
    """pyatspi lives in Debian's Python: run this script with it when the current one
    (a pyenv, a venv) cannot import it."""
    try:
        import pyatspi  # noqa: F401
        return
    except ImportError:
        pass
    if os.access(DEBIAN_PYTHON, os.X_OK) and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, *sys.argv])


class Desktop:
    def __init__(self, workdir, size=(1920, 1080)):
        self.dir = os.path.join(workdir, "desktop")
        self.size = size
        self._procs = []
        self.display = None
        self.bus = None
        self.shots = 0

    # ---- start and stop ----

    def __enter__(self):
        os.makedirs(self.dir, exist_ok=True)
        runtime = os.path.join(self.dir, "run")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{self.size[0]}x{self.size[1]}x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        self._procs.append(xvfb)
        number = os.read(read, 32).decode().strip()
        os.close(read)
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

        socket = os.path.join(self.dir, "bus")
        config = os.path.join(self.dir, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    f"<busconfig><type>session</type><listen>unix:path={socket}</listen><auth>EXTERNAL</auth>"
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>')
        self._procs.append(subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.bus = f"unix:path={socket}"
        self._wait(lambda: os.path.exists(socket), 5, "the session bus")

        # The accessibility bus, on a file-system socket below XDG_RUNTIME_DIR.
        env = dict(os.environ, DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus, XDG_RUNTIME_DIR=runtime,
                   HOME=self.dir)
        self._procs.append(subprocess.Popen([ATSPI_LAUNCHER, "--launch-immediately"], env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.environ.update(DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus)
        self._wait(self._a11y_ready, 10, "the accessibility bus")
        return self

    def __exit__(self, *exc):
        for proc in reversed(self._procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        return False

    def _a11y_ready(self):
        answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                 "org.a11y.Bus.GetAddress"], capture_output=True, text=True,
                                env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus))
        return answer.returncode == 0 and "unix:" in answer.stdout

    @staticmethod
    def _wait(condition, timeout, what):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {timeout} s")
            time.sleep(0.05)

    def env(self, base):
        """base with what a Qt program needs to show its windows here and be read."""
        env = dict(base)
        env.update(DISPLAY=self.display, DBUS_SESSION_BUS_ADDRESS=self.bus, QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        for variable in ("XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME",
                         "WAYLAND_DISPLAY"):
            env.pop(variable, None)
        return env

    # ---- reading and driving windows ----

    def app(self, pid):
        return App(pid)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True, text=True,
                              env=dict(os.environ, DISPLAY=self.display)).stdout

    def click(self, node):
        """A left click at the middle of node, with the real pointer."""
        x, y, w, h = extents(node)
        if w <= 0 or h <= 0:
            raise AssertionError(f"{describe(node)} is not on the screen")
        self.xdotool("mousemove", "--sync", x + w // 2, y + h // 2)
        time.sleep(0.05)  # the program sees the pointer enter before the press
        self.xdotool("click", "1")

    def place(self, pid, x, y, timeout=30):
        """Moves the program's windows (there is no window manager to place them). The
        accessibility tree can list a window before X maps it: wait for it to be mapped."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                windows = self.xdotool("search", "--onlyvisible", "--pid", pid).split()
            except subprocess.CalledProcessError:  # none yet, or a window went while xdotool read it
                windows = []
            if windows or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if not windows:
            raise AssertionError(f"no mapped window of process {pid} after {timeout} s; mapped: {self._mapped()}")
        for window in windows:
            self.xdotool("windowmove", window, x, y)

    def _mapped(self):
        """Every mapped window with its process id, for a failure's message."""
        try:
            windows = self.xdotool("search", "--onlyvisible", "--name", "").split()
        except subprocess.CalledProcessError as error:
            return f"none ({error.stderr.strip()})"
        found = []
        for window in windows:
            try:
                found.append(f"{window}:{self.xdotool('getwindowpid', window).strip()}")
            except subprocess.CalledProcessError:
                found.append(f"{window}:?")
        return ", ".join(found) or "none"

    def screenshot(self, node, path):
        """The screen's area of node (a window) as a PNG file."""
        x, y, w, h = extents(node)
        x, y = max(x, 0), max(y, 0)
        w, h = min(w, self.size[0] - x), min(h, self.size[1] - y)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{w}x{h}",
                        "-i", f"{self.display}+{x},{y}", "-frames:v", "1", path], check=True,
                       env=dict(os.environ, DISPLAY=self.display))
        return path


def extents(node):
    import pyatspi
    e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x, e.y, e.width, e.height


def describe(node):
    try:
        return f"{node.getRoleName()} {node.name!r}"
    except Exception:  # noqa: BLE001 - a node that has gone
        return "a widget that has gone"


class App:
    """The accessible windows of one process."""

    def __init__(self, pid):
        self.pid = pid

    def root(self):
        import pyatspi
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == self.pid:
                    app.clear_cache()  # names change (button texts): read them anew
                    return app
            except Exception:  # noqa: BLE001 - an application that has just gone
                continue
        return None

    def find_all(self, role=None, name=None, contains=None, showing=True):
        """Every node of the process matching role and name (exact) or a part of it."""
        import pyatspi
        found = []

        def walk(node, depth):
            if node is None or depth > 40:
                return
            try:
                role_name, text = node.getRoleName(), node.name or ""
                visible = node.getState().contains(pyatspi.STATE_SHOWING)
            except Exception:  # noqa: BLE001
                return
            if ((role is None or role_name == role) and (name is None or text == name)
                    and (contains is None or contains in text) and (not showing or visible)):
                found.append(node)
            for i in range(node.childCount):
                walk(node.getChildAtIndex(i), depth + 1)

        walk(self.root(), 0)
        return found

    def wait(self, timeout=10, **query):
        """The first node matching query, once there is one."""
        deadline = time.monotonic() + timeout
        while True:
            nodes = self.find_all(**query)
            if nodes:
                return nodes[0]
            if time.monotonic() > deadline:
                raise AssertionError(f"process {self.pid}: no {query} within {timeout} s")
            time.sleep(0.1)

    def wait_gone(self, timeout=10, **query):
        deadline = time.monotonic() + timeout
        while self.find_all(**query):
            if time.monotonic() > deadline:
                raise AssertionError(f"process {self.pid}: {query} still shown after {timeout} s")
            time.sleep(0.1)

    def texts(self, role):
        return [node.name for node in self.find_all(role=role)]
