#!/usr/bin/env python3
"""Two computers of a netns lab, driven through hb-peer without any window: they find
each other, serve their shared folders, browse and download each other's shares
(with a cut download resumed and verified), and keep each its own history.

    lab_peers.py CASE      (CASE: one of the functions listed in CASES)

Each host is its own user (HOME, settings, keys). Needs root; skips (77) otherwise.
HB_PEER names the hb-peer program.
"""

import hashlib
import json
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import hblab  # noqa: E402


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_below(root):
    """Relative paths of every file below root, sorted."""
    out = []
    for folder, _dirs, names in os.walk(root):
        out += [os.path.relpath(os.path.join(folder, n), root) for n in names]
    return sorted(out)


def same_tree(source, copy, what):
    check(files_below(copy) == files_below(source), f"{what}: {files_below(copy)} vs {files_below(source)}")
    for rel in files_below(source):
        check(digest(os.path.join(copy, rel)) == digest(os.path.join(source, rel)), f"{what}: {rel} differs")


class Computer:
    """One host of the lab with a user of its own."""

    def __init__(self, lab, index, name, base):
        self.lab = lab
        self.index = index
        self.name = name
        self.base = os.path.join(base, name)
        self.env = hblab.home_env(os.path.join(self.base, "home"))
        self.ip = lab.addr(index)

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def once(self, command, *args, timeout=60):
        """Runs a command that ends on its own; (exit code, events)."""
        process = self.lab.peer(self.index, command, *args, env=self.env,
                                label=f"hb-peer {command} on {self.name}")
        code = process.wait_exit(timeout, command)
        return code, process.snapshot()

    def share(self, folder, name, *options):
        code, events = self.once("share", "--path", folder, "--name", name, *options)
        check(code == 0 and events[-1]["event"] == "shareAdded", f"{self.name} shares {name}: {events}")
        return events[-1]["share"]

    def serve(self):
        """Discovery and a receiver that answers pings and serves the shares."""
        self.discovery = self.lab.peer(self.index, "discover", "--name", self.name, env=self.env,
                                       label=f"hb-peer discover on {self.name}")
        self.device = self.discovery.wait_for(lambda e: e["event"] == "started", 10, "started")["device"]

    def found(self, other, timeout=10):
        event = self.discovery.wait_for(lambda e: e["event"] == "deviceDiscovered"
                                        and e["device"]["id"] == other.device["id"], timeout,
                                        f"{other.name} discovered")
        return event["device"]


def history(events):
    """The records of the history file named by the last historyRecorded event."""
    recorded = last(events, "historyRecorded")
    check(recorded, f"no history record: {events}")
    with open(recorded["path"], encoding="utf-8") as f:
        return json.load(f)


def last(events, name):
    found = [e for e in events if e["event"] == name]
    return found[-1] if found else None


def browse_and_download():
    """Both computers serve shares; each browses the other's and downloads from it;
    B's download of A's folder is cut and then resumed from its partial file."""
    with hblab.Lab("peer", 2) as lab:
        base = tempfile.mkdtemp(dir=os.environ.get("HB_TEST_TMP"))
        a = Computer(lab, 1, "Alpha", base)
        b = Computer(lab, 2, "Bravo", base)
        rng = random.Random(7)

        pics = a.path("pics")
        write(os.path.join(pics, "big.bin"), rng.randbytes(8 * 1024 * 1024))
        write(os.path.join(pics, "photos", "2024", "a.jpg"), rng.randbytes(300000))
        write(os.path.join(pics, "photos", "b.txt"), "照片说明".encode())
        vault = a.path("vault")
        write(os.path.join(vault, "secret.txt"), b"only with the password")
        docs = b.path("docs")
        write(os.path.join(docs, "notes", "n.txt"), b"notes of B")
        write(os.path.join(docs, "report.bin"), rng.randbytes(1024 * 1024))

        a.share(pics, "Pics")
        a.share(vault, "Vault", "--password", "1234")
        b.share(docs, "Docs", "--upload")
        a.serve()
        b.serve()
        a_seen_by_b = b.found(a)
        b_seen_by_a = a.found(b)
        check(a_seen_by_b["ip"] == a.ip and b_seen_by_a["ip"] == b.ip, "peers listed at their addresses")
        port_a, port_b = str(a_seen_by_b["tcpPort"]), str(b_seen_by_a["tcpPort"])

        # B browses A: the list in A's order, then a protected share without and with its password.
        code, events = b.once("browse", "--ip", a.ip, "--port", port_a)
        shares = last(events, "shareListLoaded")["shares"]
        check(code == 0 and [s["name"] for s in shares] == ["Pics", "Vault"], f"A's shares: {shares}")
        check([s["requiresPassword"] for s in shares] == [False, True], f"A's flags: {shares}")
        check(all(set(s) == {"id", "name", "allowUpload", "requiresPassword"} for s in shares), "public form only")
        code, events = b.once("browse", "--ip", a.ip, "--port", port_a, "--share", "Vault")
        check(code == 1 and last(events, "directoryBrowseFailed")["error"] == "PASSWORD_REQUIRED",
              f"Vault without its password: {events}")
        code, events = b.once("browse", "--ip", a.ip, "--port", port_a, "--share", "Vault", "--password", "1234")
        check(code == 0 and [e["name"] for e in last(events, "directoryLoaded")["entries"]] == ["secret.txt"],
              f"Vault with its password: {events}")
        code, events = b.once("browse", "--ip", a.ip, "--port", port_a, "--share", "Pics", "--path", "photos")
        entries = last(events, "directoryLoaded")["entries"]
        check([(e["name"], e["isDir"]) for e in entries] == [("2024", True), ("b.txt", False)],
              f"Pics/photos: {entries}")

        # B downloads from A, cut after a megabyte, then again: resumed and verified.
        save_b = b.path("from-alpha")
        fetch = ["fetch", "--ip", a.ip, "--port", port_a, "--share", "Pics", "--save-dir", save_b, "big.bin", "photos"]
        code, events = b.once(*fetch, "--stop-after", "1000000")
        cut = last(events, "cancelled")
        check(code == 4 and cut, f"cut download: {events}")
        part = os.path.join(save_b, "big.bin.vqmz_part")
        held = os.path.getsize(part)
        check(1000000 <= held < 8 * 1024 * 1024, f"partial file of {held} bytes")
        code, events = b.once(*fetch, "--progress", "--history")
        check(code == 0 and last(events, "downloadFinished")["savedDir"] == save_b, f"resumed download: {events}")
        started = last(events, "downloadStarted")
        check(started["totalFiles"] == 3 and started["totalBytes"] == 8 * 1024 * 1024 + 300000 + len("照片说明".encode()),
              f"manifest: {started}")
        first = next(e for e in events if e["event"] == "downloadProgress")
        check(first["currentFileName"] == "big.bin" and first["fileBytes"] > held, f"resumed from {held}: {first}")
        same_tree(pics, save_b, "B's copy of Pics")
        records_b = history(events)
        check(len(records_b) == 1 and records_b[0]["direction"] == "receive" and records_b[0]["status"] == "success"
              and records_b[0]["saveDir"] == save_b, f"B's history: {records_b}")

        # And the other way: A downloads a folder of B's drop-box share.
        save_a = a.path("from-bravo")
        code, events = a.once("fetch", "--ip", b.ip, "--port", port_b, "--share", "Docs", "--save-dir", save_a,
                              "notes", "report.bin", "--history")
        check(code == 0 and last(events, "downloadFinished"), f"A's download: {events}")
        same_tree(docs, save_a, "A's copy of Docs")
        records_a = history(events)
        check([r["saveDir"] for r in records_a] == [save_a], f"A's history, its own: {records_a}")

        # A download of what is already there moves no data.
        code, events = a.once("fetch", "--ip", b.ip, "--port", port_b, "--share", "Docs", "--save-dir", save_a,
                              "notes", "report.bin", "--progress")
        check(code == 0 and not [e for e in events if e["event"] == "downloadProgress"], f"download again: {events}")
        same_tree(docs, save_a, "A's copy of Docs after downloading again")


CASES = {"shares": browse_and_download}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}}")
    hblab.require_lab()
    try:
        CASES[sys.argv[1]]()
    except AssertionError as failure:
        print(f"FAIL {sys.argv[1]}: {failure}", flush=True)
        sys.exit(1)
    print(f"PASS {sys.argv[1]}", flush=True)
