#!/usr/bin/env python3
"""The folder-sharing tab on computer A of a netns lab (sharetab-probe, offscreen)
against the real services of computer B (hb-peer), each its own user:

    copy_folder      A copies a folder of B's share into its save folder (digests equal)
    drop_box         files dropped on A's tab inside B's drop box land in B's share
    wrong_password   a wrong password is asked again and nothing is copied
    announced_port   B's receiver sits on 45456 (45455 taken); A browses it through the
                     port B announces in discovery

Needs root; skips (77) otherwise. HB_PEER names hb-peer, HB_BINARY_DIR the build.
"""

import json
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ.get("HB_SOURCE_DIR", ""), "tests", "tools"))
import hblab  # noqa: E402
from hblab import check, digest, files_below, same_files, write  # noqa: E402

TAG = "shtb"  # this branch's labs


def probe_path():
    return os.path.join(os.environ["HB_BINARY_DIR"], "tests", "ui", "share", "sharetab-probe")


class Setup:
    """B with its shares and receiver, A with the tab."""

    def __init__(self, lab, root, shares, b_command="recv"):
        self.lab = lab
        self.root = root
        self.b_home = os.path.join(root, "b-home")
        self.a_home = os.path.join(root, "a-home")
        self.b_env = hblab.home_env(self.b_home)
        self.a_env = hblab.home_env(self.a_home)
        self.a_env["QT_QPA_PLATFORM"] = "offscreen"
        self.b_ip = lab.addr(2)
        self.shares = shares
        self.b = None
        self.a = None

    def start_b(self):
        args = ["--save", os.path.join(self.root, "b-save")]
        for share in self.shares:
            args += ["--share", json.dumps(share)]
        self.b = self.lab.peer(2, "recv", *args, env=self.b_env)
        self.b.wait_for(lambda e: e["event"] == "serverStarted", 10, "B's receiver")
        return self.b

    def start_a(self):
        self.a = self.lab.spawn(1, "tab on A", probe_path(), env=self.a_env)
        self.a.wait_for(lambda e: e["event"] == "ready", 15, "the tab")
        return self.a

    def next_event(self, name, what, timeout=20, after=0):
        """The first event named name among A's events after the first `after` ones."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.a.snapshot()[after:]:
                if event["event"] == name:
                    return event
            if time.monotonic() > deadline:
                raise AssertionError(f"A: no {what} within {timeout} s; events: {self.a.snapshot()[-10:]}")
            time.sleep(0.05)

    def start_a_with_save(self):
        """A's tab saving into a-save, showing B's share list (returned)."""
        self.start_a()
        self.save = os.path.join(self.root, "a-save")
        os.makedirs(self.save)
        self.a.send(f"save {self.save}")
        m = self.mark()
        self.a.send(f"target {self.b_ip}")
        return self.next_event("shareListShown", "B's share list", after=m)

    def mark(self):
        return len(self.a.snapshot())


def tree(root, seed):
    rng = random.Random(seed)
    layout = {"album/a.bin": 300_000, "album/b.txt": 1_234, "album/deep/c.bin": 2_100_000, "album/empty.txt": 0}
    for rel, size in layout.items():
        write(os.path.join(root, rel), rng.randbytes(size))
    write(os.path.join(root, "loose.txt"), b"not copied")


def case_copy_folder():
    with hblab.Lab(TAG, 2) as lab, tempfile.TemporaryDirectory() as root:
        media = os.path.join(root, "b-media")
        tree(media, 7)
        s = Setup(lab, root, [{"name": "Media", "path": media, "allowUpload": False}])
        s.start_b()
        shown = s.start_a_with_save()
        a, save = s.a, s.save
        check(shown["rows"] == ["Media"], f"share list {shown}")
        m = s.mark()
        a.send("open Media")
        listing = s.next_event("listingShown", "the share's listing", after=m)
        check(set(listing["rows"]) == {"album", "loose.txt"}, f"listing {listing}")
        a.send("select album")
        m = s.mark()
        a.send("copy")
        started = s.next_event("copyStarted", "the copy's start", after=m)
        check(started["peerName"] == "Media", f"copyStarted {started}")
        a.send("shot sharetab_copy_running")
        s.next_event("copyFinished", "the copy's end", timeout=60, after=m)
        same_files(os.path.join(media, "album"), os.path.join(save, "album"), "copied folder")
        check(not os.path.exists(os.path.join(save, "loose.txt")), "an unselected file was copied")
        progress = [e for e in a.snapshot()[m:] if e["event"] == "copyProgressUpdated"]
        check(progress and progress[-1]["totalBytes"] == progress[-1]["totalTotal"] == 2_401_234,
              f"last progress {progress[-1:]}")


def case_drop_box():
    with hblab.Lab(TAG, 2) as lab, tempfile.TemporaryDirectory() as root:
        inbox = os.path.join(root, "b-inbox")
        os.makedirs(os.path.join(inbox, "sub"))
        s = Setup(lab, root, [{"name": "Inbox", "path": inbox, "allowUpload": True, "password": "5678"}])
        s.start_b()
        a = s.start_a()
        local = os.path.join(root, "a-files")
        tree(local, 11)
        m = s.mark()
        a.send(f"target {s.b_ip}")
        s.next_event("shareListShown", "B's share list", after=m)
        m = s.mark()
        a.send("answer 5678")
        a.send("open Inbox")
        prompt = s.next_event("prompt", "the password prompt", after=m)
        check("Inbox" in prompt["label"], f"prompt {prompt}")
        s.next_event("listingShown", "the drop box", after=m)
        m = s.mark()
        a.send("open sub")
        s.next_event("listingShown", "the sub-folder", after=m)
        m = s.mark()
        a.send("drop " + os.path.join(local, "album") + "|" + os.path.join(local, "loose.txt"))
        question = s.next_event("question", "the drop question", after=m)
        check("Inbox" in question["text"] and "2" in question["text"], f"question {question}")
        asked = s.next_event("dropBoxUploadRequested", "the upload request", after=m)
        check(asked["subPath"] == "sub" and asked["targetIp"] == s.b_ip, f"request {asked}")
        s.next_event("sendFinished", "the upload", timeout=60, after=m)
        s.b.wait_for(lambda e: e["event"] == "sessionFinished", 20, "B's reception")
        same_files(os.path.join(local, "album"), os.path.join(inbox, "sub", "album"), "uploaded folder")
        check(digest(os.path.join(inbox, "sub", "loose.txt")) == digest(os.path.join(local, "loose.txt")),
              "uploaded file differs")
        check(files_below(os.path.join(root, "b-save")) == [] if os.path.exists(os.path.join(root, "b-save")) else True,
              "the upload went into B's save folder")


def case_wrong_password():
    with hblab.Lab(TAG, 2) as lab, tempfile.TemporaryDirectory() as root:
        locked = os.path.join(root, "b-locked")
        tree(locked, 3)
        s = Setup(lab, root, [{"name": "Locked", "path": locked, "allowUpload": False, "password": "1234"}])
        s.start_b()
        s.start_a_with_save()
        a, save = s.a, s.save
        m = s.mark()
        a.send("answer 0000")
        a.send("open Locked")
        s.next_event("prompt", "the first prompt", after=m)
        first = [i for i, e in enumerate(a.snapshot()) if e["event"] == "prompt"][0]
        again = s.next_event("prompt", "the prompt after the refusal", after=first + 1)
        check(again["label"] in ("共享文件夹访问密码错误或需要密码，请重新输入:",
                                 "The password is wrong or needed. Enter it again:"), f"second prompt {again}")
        a.send("shot sharetab_wrong_password")
        m = s.mark()
        a.send("answer")  # cancel: back to the share list, which is asked again
        back = s.next_event("shareListShown", "the share list again", after=m)
        check(back["atShareList"] and back["rows"] == ["Locked"], f"after cancel {back}")
        check(files_below(save) == [], f"something was written: {files_below(save)}")


def case_announced_port():
    with hblab.Lab(TAG, 2) as lab, tempfile.TemporaryDirectory() as root:
        media = os.path.join(root, "b-media")
        tree(media, 5)
        s = Setup(lab, root, [])
        hblab_env = s.b_env
        lab.run(2, hblab.hb_peer_path(), "share", "--path", media, "--name", "Media", env=hblab_env)
        # Something else holds 45455 on B: its receiver falls back to the next port.
        holder = lab.spawn(2, "port holder", sys.executable, "-c",
                  "import socket,sys,time\ns=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                  "s.bind(('0.0.0.0',45455));s.listen();print('{\"event\":\"ready\"}',flush=True)\n"
                  "sys.stdin.read()")
        holder.wait_for(lambda e: e["event"] == "ready", 10, "45455 taken")
        b = lab.peer(2, "discover", "--name", "B", "--heartbeat-ms", "500", env=hblab_env)
        started = b.wait_for(lambda e: e["event"] == "serverStarted", 10, "B's receiver")
        check(started["port"] == 45456, f"B listens on {started['port']}")
        a = s.start_a()
        a.send("discover A")
        found = a.wait_for(lambda e: e["event"] == "deviceFound" and e["device"]["name"] == "B", 20, "B found")
        check(found["device"]["tcpPort"] == 45456, f"announced {found}")
        m = s.mark()
        a.send("choose B")
        shown = s.next_event("shareListShown", "B's share list through 45456", after=m)
        check(shown["rows"] == ["Media"] and shown["port"] == 45456, f"share list {shown}")
        m = s.mark()
        a.send("open Media")
        listing = s.next_event("listingShown", "the listing", after=m)
        check("album" in listing["rows"], f"listing {listing}")


CASES = {
    "copy_folder": (case_copy_folder, []),
    "drop_box": (case_drop_box, []),
    "wrong_password": (case_wrong_password, []),
    "announced_port": (case_announced_port, []),
}

if __name__ == "__main__":
    hblab.run_case(CASES)
