#!/usr/bin/env python3
"""Two computers of a netns lab, driven through hb-peer without any window: they find
each other, send files and folders (one send cut and resumed, every file verified),
serve their shared folders, browse and download each other's shares (one download
cut and resumed), and each keeps its own transfer history.

    lab_peers.py CASE      (CASE: one of the names in CASES)

Each host is its own user (HOME, settings, keys, history). Needs root; skips (77)
otherwise. HB_PEER names the hb-peer program.
"""

import json
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import hblab  # noqa: E402
from hblab import check, digest, files_below, same_files, write  # noqa: E402

MIB = 1024 * 1024


def last(events, name):
    found = [e for e in events if e["event"] == name]
    return found[-1] if found else None


class Computer:
    """One host of the lab with a user of its own."""

    def __init__(self, lab, index, name, base):
        self.lab = lab
        self.index = index
        self.name = name
        self.base = os.path.join(base, name)
        self.env = hblab.home_env(os.path.join(self.base, "home"))
        self.ip = lab.addr(index)
        self.inbox = self.path("inbox")

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def start(self, command, *args):
        return self.lab.peer(self.index, command, *args, env=self.env, label=f"hb-peer {command} on {self.name}")

    def once(self, command, *args, timeout=60):
        """Runs a command that ends on its own; (exit code, events)."""
        process = self.start(command, *args)
        code = process.wait_exit(timeout, command)
        return code, process.snapshot()

    def share(self, folder, name, *options):
        code, events = self.once("share", "--path", folder, "--name", name, *options)
        check(code == 0 and events[-1]["event"] == "shareAdded", f"{self.name} shares {name}: {events}")
        return events[-1]["share"]

    def receive(self):
        """A receiver accepting every transfer into the inbox, recording each one."""
        self.receiver = self.start("recv", "--save", self.inbox, "--auto-accept", "--history")
        self.receiver_port = self.receiver.wait_for(lambda e: e["event"] == "serverStarted", 10, "recv")["port"]

    def announce(self):
        """Discovery, with a receiver of its own that answers pings and serves the shares."""
        self.discovery = self.start("discover", "--name", self.name)
        self.device = self.discovery.wait_for(lambda e: e["event"] == "started", 10, "started")["device"]

    def found(self, other, timeout=10):
        event = self.discovery.wait_for(lambda e: e["event"] == "deviceDiscovered"
                                        and e["device"]["id"] == other.device["id"], timeout,
                                        f"{other.name} discovered")
        return event["device"]

    def history(self):
        """This user's history file, newest first."""
        found = [os.path.join(d, n) for d, _s, names in os.walk(self.path("home")) for n in names
                 if n == "transfer_history.json"]
        check(len(found) == 1, f"{self.name}'s history files: {found}")
        with open(found[0], encoding="utf-8") as f:
            return json.load(f)


def shape(records):
    """(direction, status, peerName) of each record, newest first."""
    return [(r["direction"], r["status"], r["peerName"]) for r in records]


def two_computers():
    with hblab.Lab("peer", 2) as lab:
        base = tempfile.mkdtemp(dir=os.environ.get("HB_TEST_TMP"))
        a = Computer(lab, 1, "Alpha", base)
        b = Computer(lab, 2, "Bravo", base)
        rng = random.Random(7)

        outbox = a.path("outbox")
        write(os.path.join(outbox, "相册", "2024", "海边.jpg"), rng.randbytes(400000))
        write(os.path.join(outbox, "相册", "说明.txt"), "夏天".encode())
        write(os.path.join(outbox, "movie.bin"), rng.randbytes(24 * MIB))
        pics = a.path("pics")
        write(os.path.join(pics, "big.bin"), rng.randbytes(8 * MIB))
        write(os.path.join(pics, "photos", "2024", "a.jpg"), rng.randbytes(300000))
        write(os.path.join(pics, "photos", "b.txt"), "照片说明".encode())
        vault = a.path("vault")
        write(os.path.join(vault, "secret.txt"), b"only with the password")
        docs = b.path("docs")
        write(os.path.join(docs, "notes", "n.txt"), b"notes of B")
        write(os.path.join(docs, "report.bin"), rng.randbytes(MIB))

        a.share(pics, "Pics")
        a.share(vault, "Vault", "--password", "1234")
        b.share(docs, "Docs", "--upload")
        for computer in (a, b):
            computer.receive()
            computer.announce()

        # They find each other; the address and port discovery gives are where shares are asked for.
        a_seen = b.found(a)
        b_seen = a.found(b)
        check(a_seen["ip"] == a.ip and b_seen["ip"] == b.ip, "peers listed at their addresses")
        shares_a, shares_b = ["--ip", a.ip, "--port", str(a_seen["tcpPort"])], ["--ip", b.ip, "--port", str(b_seen["tcpPort"])]

        # A sends B a folder and a file; the send is cut by a cancel mid-file, then sent again.
        send = ["send", b.ip, str(b.receiver_port), os.path.join(outbox, "相册"), os.path.join(outbox, "movie.bin"),
                "--name", "Alpha", "--history"]
        cut = a.start(*send, "--limit-kb", "4096")
        cut.wait_for(lambda e: e["event"] == "progressUpdated" and e["currentFileName"] == "movie.bin"
                     and e["fileBytesSent"] >= 4 * MIB, 30, "4 MiB of movie.bin sent")
        cut.send("cancel")
        check(cut.wait_exit(10, "the cancelled send") == 1, "a cancelled send ends with exit code 1")
        b.receiver.wait_for(lambda e: e["event"] == "sessionCanceled", 10, "B noticing the cancel")
        held = os.path.getsize(os.path.join(b.inbox, "movie.bin.vqmz_part"))
        check(0 < held < 24 * MIB, f"partial file of {held} bytes")
        code, events = a.once(*send, "--limit-kb", "0")
        check(code == 0 and last(events, "transferFinished"), f"resumed send: {events[-6:]}")
        resumed = [e for e in events if e["event"] == "resumeNotified" and e["fileName"].endswith("movie.bin")]
        check(resumed and resumed[0]["resumeOffset"] == held and not resumed[0]["isSkipped"],
              f"movie.bin resumed at the partial file's {held} bytes: {resumed}")
        b.receiver.wait_for(lambda e: e["event"] == "sessionFinished", 30, "B's reception done")
        checks = b.receiver.select(lambda e: e["event"] == "checksumVerified")
        check(checks and all(e["valid"] for e in checks), f"B's checks: {checks}")
        same_files(outbox, b.inbox, "what A sent B")

        # And B sends A a folder.
        code, events = b.once("send", a.ip, str(a.receiver_port), docs, "--name", "Bravo", "--history")
        check(code == 0, f"B's send: {events[-6:]}")
        a.receiver.wait_for(lambda e: e["event"] == "sessionFinished", 30, "A's reception done")
        same_files(docs, os.path.join(a.inbox, "docs"), "what B sent A")

        # B browses A: the list in A's order, then a protected share without and with its password.
        code, events = b.once("browse", *shares_a)
        shares = last(events, "shareListLoaded")["shares"]
        check(code == 0 and [s["name"] for s in shares] == ["Pics", "Vault"], f"A's shares: {shares}")
        check([s["requiresPassword"] for s in shares] == [False, True], f"A's flags: {shares}")
        check(all(set(s) == {"id", "name", "allowUpload", "requiresPassword"} for s in shares), "public form only")
        code, events = b.once("browse", *shares_a, "--share", "Vault")
        check(code == 1 and last(events, "directoryBrowseFailed")["error"] == "PASSWORD_REQUIRED",
              f"Vault without its password: {events}")
        code, events = b.once("browse", *shares_a, "--share", "Vault", "--password", "1234")
        check(code == 0 and [e["name"] for e in last(events, "directoryLoaded")["entries"]] == ["secret.txt"],
              f"Vault with its password: {events}")
        code, events = b.once("browse", *shares_a, "--share", "Pics", "--path", "photos")
        entries = last(events, "directoryLoaded")["entries"]
        check([(e["name"], e["isDir"]) for e in entries] == [("2024", True), ("b.txt", False)],
              f"Pics/photos: {entries}")

        # B downloads from A, cut after a megabyte, then again: resumed and verified.
        copies_b = b.path("from-alpha")
        fetch = ["fetch", *shares_a, "--share", "Pics", "--save-dir", copies_b, "big.bin", "photos"]
        code, events = b.once(*fetch, "--stop-after", str(MIB))
        check(code == 4 and last(events, "cancelled"), f"cut download: {events}")
        held = os.path.getsize(os.path.join(copies_b, "big.bin.vqmz_part"))
        check(MIB <= held < 8 * MIB, f"partial file of {held} bytes")
        code, events = b.once(*fetch, "--progress", "--history")
        check(code == 0 and last(events, "downloadFinished")["savedDir"] == copies_b, f"resumed download: {events}")
        started = last(events, "downloadStarted")
        check(started["totalFiles"] == 3 and started["totalBytes"] == 8 * MIB + 300000 + len("照片说明".encode()),
              f"manifest: {started}")
        first = next(e for e in events if e["event"] == "downloadProgress")
        check(first["currentFileName"] == "big.bin" and first["fileBytes"] > held, f"resumed from {held}: {first}")
        same_files(pics, copies_b, "B's copy of Pics")

        # A downloads from B's drop-box share; again, nothing moves.
        copies_a = a.path("from-bravo")
        fetch = ["fetch", *shares_b, "--share", "Docs", "--save-dir", copies_a, "notes", "report.bin"]
        code, events = a.once(*fetch, "--history")
        check(code == 0 and last(events, "downloadFinished"), f"A's download: {events}")
        same_files(docs, copies_a, "A's copy of Docs")
        code, events = a.once(*fetch, "--progress")
        check(code == 0 and not [e for e in events if e["event"] == "downloadProgress"], f"download again: {events}")

        # Each computer's own history, newest first.
        share_copy = ("receive", "success", "局域网共享下载")
        history_a = a.history()
        check(shape(history_a) == [share_copy, ("receive", "success", "Bravo"), ("send", "success", b.ip),
                                   ("send", "canceled", b.ip)], f"A's history: {shape(history_a)}")
        check(history_a[0]["saveDir"] == copies_a and history_a[1]["saveDir"] == a.inbox, "A's save folders")
        history_b = b.history()
        check(shape(history_b) == [share_copy, ("send", "success", a.ip), ("receive", "success", "Alpha"),
                                   ("receive", "canceled", "Alpha")], f"B's history: {shape(history_b)}")
        received = history_b[2]
        check(received["totalFiles"] == 3 and received["totalBytes"] == 24 * MIB + 400000 + len("夏天".encode())
              and all(os.path.isfile(f["localPath"]) for f in received["files"]), f"B's reception: {received}")


CASES = {"two_computers": (two_computers, ())}

if __name__ == "__main__":
    hblab.run_case(CASES)
