"""The real program end to end: two computers of a netns lab, each running halcyonbridge
with a HOME of its own, both showing their windows on one Xvfb screen (see
tests/tools/guidesktop.py for how the windows are read and clicked: AT-SPI finds the
widgets, xdotool gives real pointer input).

  two_windows   A lists B within one heartbeat; a second start on A with --send FOLDER
                puts the folder's files in A's list; selecting B and clicking send
                raises B's request dialog; accepting it lands the tree byte-identical
                in B's save folder; each history tab shows one record, sent on A and
                received on B, of the folder's size; a second start on B with --share
                FOLDER opens the share dialog on that folder, whose save shares it.

Screenshots of both windows at each step go to <build>/test-artifacts/ui/lab_gui_*.png.
Exit code 77 (skipped) where the lab (root, netns-lab) or the desktop (Xvfb, at-spi2-core,
python3-pyatspi, xdotool, ffmpeg) cannot run.
"""

import hashlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("HB_SOURCE_DIR", os.path.dirname(__file__) + "/../.."), "tests", "tools"))
import guidesktop  # noqa: E402

guidesktop.reexec_with_pyatspi()

from hblab import Lab, check, home_env, run_case, skip  # noqa: E402

TITLE = "局域网极速文件传输工具"
NAME_A = "Alice 的工作站"
NAME_B = "Bob-PC"
HEARTBEAT_S = 2.0


def write_settings(home, values):
    """The program's settings store (QSettings' native INI file on Linux)."""
    folder = os.path.join(home, ".config", "HalcyonbridgeApp")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Settings.conf"), "w", encoding="utf-8") as f:
        f.write("[General]\n")
        for key, value in values.items():
            f.write(f"{key}={value}\n")


def history(home):
    path = os.path.join(home, ".local", "share", "HalcyonbridgeApp", "Halcyonbridge", "transfer_history.json")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    return data if isinstance(data, list) else data.get("records", [])


def tree_digest(root):
    """{relative path: sha256} of every file below root."""
    found = {}
    for folder, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


def make_tree(root):
    files = {
        "a.txt": b"hello from A\n",
        "报告 2024.txt": "第一季度".encode() * 100,
        "sub/b.bin": os.urandom(300_000),
        "sub/deep/c.dat": os.urandom(4096),
    }
    for relative, data in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


class Computer:
    """One lab host running the program on the shared screen."""

    def __init__(self, lab, desk, host, label, home, settings):
        self.lab, self.desk, self.host, self.label, self.home = lab, desk, host, label, home
        os.makedirs(home, exist_ok=True)
        write_settings(home, settings)
        env = home_env(home)
        env["XDG_RUNTIME_DIR"] = os.path.join(home, "run")  # the single-instance channel: this user's
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        env["LANG"] = "C.UTF-8"
        self.env = desk.env(env)
        self.process = None
        self.app = None

    def start(self, program, x):
        self.process = self.lab.spawn(self.host, self.label, program, env=self.env, cwd=self.home)
        self.app = self.desk.app(self.process.pid)
        self.frame()
        self.desk.place(self.process.pid, x, 0)
        time.sleep(0.2)

    def frame(self):
        return self.app.wait(role="frame", name=TITLE, timeout=30)

    def second_start(self, program, *args):
        try:
            self.lab.run(self.host, program, *args, env=self.env, cwd=self.home)
        except subprocess.CalledProcessError as error:
            dump = os.path.join(self.home, "Halcyonbridge_crash.dmp")
            crash = open(dump, errors="replace").read()[:1500] if os.path.exists(dump) else "no crash dump"
            log = os.path.join(self.home, "startup.log")
            crash += "\nstartup.log:\n" + (open(log, errors="replace").read()[-3000:] if os.path.exists(log) else "none")
            raise AssertionError(f"{self.label}: the second start ended with {error.returncode}\n"
                                 f"stderr: {error.stderr}\n{crash}") from None


def two_windows():
    lacking = guidesktop.missing()
    if lacking:
        skip("the desktop for GUI tests needs " + ", ".join(lacking) + " (scripts/deps.sh test)")
    program = os.environ.get("HB_PROGRAM")
    check(program and os.access(program, os.X_OK), "HB_PROGRAM must name the built halcyonbridge")
    work = os.environ.get("HB_TEST_TMP") or os.getcwd()
    shots = os.path.join(os.environ.get("HB_BINARY_DIR", work), "test-artifacts", "ui")
    os.makedirs(shots, exist_ok=True)

    with guidesktop.Desktop(work, (1920, 1080)) as desk, Lab("gui", 2) as lab:
        quiet = {"language": "zh_CN", "updateUrl": "https://127.0.0.1:9/update.json"}
        inbox = os.path.join(work, "b", "inbox")
        a = Computer(lab, desk, 1, "A", os.path.join(work, "a"), dict(quiet, deviceName=NAME_A))
        b = Computer(lab, desk, 2, "B", os.path.join(work, "b"), dict(quiet, deviceName=NAME_B, saveDir=inbox))

        def screenshot(step):
            for computer in (a, b):
                desk.screenshot(computer.frame(), os.path.join(shots, f"lab_gui_{step}_{computer.label}.png"))

        a.start(program, 0)
        b.start(program, 960)
        b_shown = time.monotonic()
        row = a.app.wait(role="list item", contains=NAME_B, timeout=HEARTBEAT_S + 1)
        listed_after = time.monotonic() - b_shown
        check(listed_after <= HEARTBEAT_S + 0.5, f"A listed B {listed_after:.1f} s after B's window appeared")
        b.app.wait(role="list item", contains=NAME_A, timeout=HEARTBEAT_S + 1)
        screenshot("1_found")

        # A second start on A hands the folder to the running window.
        tree = os.path.join(a.home, "Tree")
        files = make_tree(tree)
        a.second_start(program, "--send", tree)
        for relative in files:
            a.app.wait(role="table cell", name="Tree/" + relative, timeout=10)
        screenshot("2_pending")

        desk.click(row)
        send = a.app.wait(role="push button", name=f"发送给 [{NAME_B}] ({len(files)} 个文件)", timeout=5)
        desk.click(send)
        dialog = b.app.wait(role="dialog", name="收到文件传输请求", timeout=10)
        b.app.wait(role="label", contains=NAME_A)
        desk.screenshot(dialog, os.path.join(shots, "lab_gui_3_request_B.png"))
        screenshot("3_request")
        desk.click(b.app.wait(role="push button", name="同意接收"))

        expected = tree_digest(tree)
        received = os.path.join(inbox, "Tree")
        deadline = time.monotonic() + 30
        while tree_digest(received) != expected:
            check(time.monotonic() < deadline, f"B's save folder holds {sorted(tree_digest(received))}")
            time.sleep(0.2)
        screenshot("4_received")

        for computer in (a, b):
            desk.click(computer.app.wait(role="page tab", name="传输历史"))
        total = sum(len(data) for data in files.values())
        for computer, direction, peer in ((a, "send", NAME_B), (b, "receive", NAME_A)):
            deadline = time.monotonic() + 10
            while not history(computer.home):
                check(time.monotonic() < deadline, f"{computer.label}: no history record")
                time.sleep(0.1)
            records = history(computer.home)
            check(len(records) == 1, f"{computer.label}: {len(records)} records")
            record = records[0]
            check(record["direction"] == direction and record["status"] == "success",
                  f"{computer.label}: {record['direction']} {record['status']}")
            check(record["totalBytes"] == total and record["totalFiles"] == len(files),
                  f"{computer.label}: {record['totalFiles']} files, {record['totalBytes']} bytes")
            check(record["peerName"] == peer, f"{computer.label}: peer {record['peerName']!r}")
            computer.app.wait(contains=peer, role="table cell", timeout=5)
        screenshot("5_history")

        # A second start on B with --share FOLDER asks to share that folder.
        shared = os.path.join(b.home, "Shared docs")
        os.makedirs(shared)
        b.second_start(program, "--share", shared)
        dialog = b.app.wait(role="dialog", name="添加共享文件夹", timeout=10)
        desk.screenshot(dialog, os.path.join(shots, "lab_gui_6_share_B.png"))
        desk.click(b.app.wait(role="push button", name="保存配置"))
        b.app.wait_gone(role="dialog", name="添加共享文件夹")
        registry = os.path.join(b.home, ".config", "HalcyonbridgeApp", "Halcyonbridge.conf")
        deadline = time.monotonic() + 5
        while not (os.path.exists(registry) and "Shared docs" in open(registry, encoding="utf-8").read()):
            check(time.monotonic() < deadline, "B's share registry does not name the folder")
            time.sleep(0.1)


if __name__ == "__main__":
    run_case({"two_windows": (two_windows, [])})
