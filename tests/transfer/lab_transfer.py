#!/usr/bin/env python3
"""Transfers between two hosts of a netns lab: hb-peer send on host 1, hb-peer recv
on host 2, each with a home folder of its own (settings, key phrase).

    lab_transfer.py CASE      (CASE: one of the names in CASES)

Each case makes a lab of its own and always removes it. Needs root; skips (77)
otherwise. HB_PEER names the hb-peer program.
"""

import hashlib
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import hblab  # noqa: E402
from hblab import check  # noqa: E402

PART = ".vqmz_part"
META = ".vqmz_meta"
BIG = 256 * 1024 * 1024


def names(process, *wanted):
    """The process's events of the wanted kinds, in order, by name."""
    return [e["event"] for e in process.snapshot() if e["event"] in wanted]


# --- files ----------------------------------------------------------------------

def write(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            left -= len(block)


def tree_digests(root):
    """{relative path: sha256} of every file below root."""
    out = {}
    for folder, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            h = hashlib.sha256()
            with open(path, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
            out[os.path.relpath(path, root)] = h.hexdigest()
    return out


def leftovers(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _s, fs in os.walk(root) for n in fs
                  if n.endswith(PART) or n.endswith(META))


class Workspace:
    """Source files, the receiver's save folder and the two home folders."""

    def __init__(self):
        base = os.environ.get("HB_TEST_TMP") or tempfile.gettempdir()
        self._tmp = tempfile.TemporaryDirectory(dir=base, prefix="lab-transfer-")
        self.root = self._tmp.name
        self.src = os.path.join(self.root, "src")
        self.save = os.path.join(self.root, "save")
        os.makedirs(self.src)
        os.makedirs(self.save)

    def home(self, who):
        path = os.path.join(self.root, "home-" + who)
        os.makedirs(path, exist_ok=True)
        return path

    def path(self, rel):
        return os.path.join(self.src, rel)


# --- the two programs -------------------------------------------------------------

def receiver(lab, ws, *args, host=2):
    process = lab.spawn(host, f"hb-peer recv on host {host}", "env", f"HOME={ws.home('receiver')}",
                        hblab.hb_peer_path(), "recv", "--save", ws.save, *args)
    started = process.wait_for(lambda e: e["event"] == "serverStarted", 10, "receiver listening")
    return process, started["port"]


def sender(lab, ws, port, paths, *args, host=1, to=2):
    return lab.spawn(host, f"hb-peer send on host {host}", "env", f"HOME={ws.home('sender')}",
                     hblab.hb_peer_path(), "send", lab.addr(to), str(port), *paths, *args)


def ended(process, timeout, what="the transfer's end"):
    return process.wait_for(lambda e: e["event"] in ("transferFinished", "transferCanceled"), timeout, what)


def finished(process, timeout=60):
    end = ended(process, timeout)
    check(end["event"] == "transferFinished", f"{process.label} ended with {end}: {process.snapshot()[-6:]}")


def received(rx, timeout=30, count=1):
    """The receiver has ended `count` sessions as complete (files verified and in place)."""
    deadline = time.monotonic() + timeout
    while len(rx.select(lambda e: e["event"] == "sessionFinished")) < count:
        check(time.monotonic() < deadline, f"{rx.label}: {count} sessions not finished: {rx.snapshot()[-6:]}")
        time.sleep(0.05)


def tail(process, *wanted):
    """The last two events of the wanted kinds."""
    return names(process, *wanted)[-2:]


# --- cases --------------------------------------------------------------------------

def tree_arrives_whole():
    """Nested folders, Chinese names, blanks, empty files, sizes at the quick
    signature's and the chunk's edges, one big file: all arrive byte for byte, with no
    resume files left; sending again skips every file that has content."""
    ws = Workspace()
    sizes = {
        "相册/2024/夏天 海边.bin": 32768,
        "相册/2024/夏天 海边 2.bin": 32769,
        "相册/空文件.txt": 0,
        "相册/深/更深/最深/chunk.bin": 262144,
        "相册/深/更深/chunk plus one.bin": 262145,
        "相册/big movie.mkv": BIG,
        "相册/empty dir/.keep-none": None,  # an empty folder
    }
    for rel, size in sizes.items():
        if size is None:
            os.makedirs(os.path.dirname(ws.path(rel)), exist_ok=True)
        else:
            write(ws.path(rel), size)
    write(ws.path("loose file.txt"), 1000)
    with hblab.Lab("tree", 2) as lab:
        rx, port = receiver(lab, ws, "--auto-accept")
        tx = sender(lab, ws, port, [ws.path("相册"), ws.path("loose file.txt")])
        finished(tx, 240)
        received(rx)
        check(tree_digests(ws.save) == tree_digests(ws.src), "the received tree differs from the source")
        check(not leftovers(ws.save), f"resume files left: {leftovers(ws.save)}")
        failures = rx.select(lambda e: e["event"] == "checksumVerified" and not e["valid"])
        check(not failures, f"failed checks: {failures}")

        # the same tree again: every file with content is skipped
        tx2 = sender(lab, ws, port, [ws.path("相册"), ws.path("loose file.txt")])
        finished(tx2, 60)
        received(rx, count=2)
        manifest = tx2.wait_for(lambda e: e["event"] == "manifest", 1, "manifest")
        with_content = {i for i, f in enumerate(manifest["files"]) if f["size"] > 0}
        skipped = {e["fileIndex"] for e in tx2.select(lambda e: e["event"] == "resumeNotified" and e["isSkipped"])}
        check(skipped == with_content, f"skipped {sorted(skipped)}, files with content {sorted(with_content)}")
        check(not tx2.select(lambda e: e["event"] == "progressUpdated" and e["fileTotalBytes"] > 0),
              "no file data was sent again")
        # An empty file is sent again (it cannot be skipped), but lands on the empty
        # file already there: no "_1" copy, and nothing received before changed.
        check(tree_digests(ws.save) == tree_digests(ws.src), "the resend changed the received tree")


def resume_after(kill_receiver):
    """A limited send broken off mid-file (the sender or the receiver killed) is sent
    again: it resumes at the size of the partial file and verifies."""
    ws = Workspace()
    size = 24 * 1024 * 1024
    write(ws.path("resume me.bin"), size)
    with hblab.Lab("resm" if kill_receiver else "ress", 2) as lab:
        rx, port = receiver(lab, ws, "--auto-accept")
        tx = sender(lab, ws, port, [ws.path("resume me.bin")], "--limit-kb", "4096")
        tx.wait_for(lambda e: e["event"] == "progressUpdated" and e["fileBytesSent"] >= 6 << 20, 30, "6 MiB sent")
        part = os.path.join(ws.save, "resume me.bin" + PART)
        if kill_receiver:
            rx.signal(signal.SIGKILL)
            end = ended(tx, 30, "the sender noticing the lost receiver")
            check(end["event"] == "transferCanceled", f"sender ended with {end}")
            check(tail(tx, "errorOccurred", "transferCanceled") == ["errorOccurred", "transferCanceled"],
                  f"sender's last events: {names(tx, 'errorOccurred', 'transferCanceled')}")
            rx, port = receiver(lab, ws, "--auto-accept")
        else:
            tx.signal(signal.SIGKILL)
            rx.wait_for(lambda e: e["event"] == "sessionCanceled", 30, "the receiver noticing the lost sender")
        held = os.path.getsize(part)  # every write reached the file before that was told
        check(0 < held < size, f"partial file of {held} bytes")
        check(os.path.exists(os.path.join(ws.save, "resume me.bin" + META)), "its sidecar is there")

        tx2 = sender(lab, ws, port, [ws.path("resume me.bin")])
        finished(tx2, 60)
        received(rx)
        resumed = tx2.wait_for(lambda e: e["event"] == "resumeNotified", 1, "resumeNotified")
        check(resumed["resumeOffset"] == held and not resumed["isSkipped"],
              f"resumed at {resumed['resumeOffset']}, the partial file held {held}")
        verified = rx.wait_for(lambda e: e["event"] == "checksumVerified", 30, "the receiver's check")
        check(verified["valid"], f"check failed: {verified}")
        check(tree_digests(ws.save) == tree_digests(ws.src), "the resumed file differs from the source")
        check(not leftovers(ws.save), f"resume files left: {leftovers(ws.save)}")


def link_encryption():
    """The same phrase on both sides: the files arrive. Another phrase, or none
    against a receiver that requires one: refused with the receiver's message."""
    ws = Workspace()
    write(ws.path("secret.bin"), 3 * 1024 * 1024 + 17)
    cases = [
        (["--phrase", "same phrase"], ["--phrase", "same phrase"], None),
        (["--phrase", "one phrase"], ["--phrase", "other phrase"], "传输密钥校验失败，请确认收发双方配置了相同的加密口令。"),
        (["--phrase", "only the receiver"], [], "接收端已开启局域网加密保护，请在设置中启用相同传输密钥后重试。"),
    ]
    with hblab.Lab("seal", 2) as lab:
        for rx_args, tx_args, refusal in cases:
            rx, port = receiver(lab, ws, "--auto-accept", *rx_args)
            tx = sender(lab, ws, port, [ws.path("secret.bin")], *tx_args)
            if refusal is None:
                finished(tx, 60)
                received(rx)
                check(tree_digests(ws.save) == tree_digests(ws.src), "the sealed transfer differs from the source")
            else:
                ended(tx, 30)
                check(tail(tx, "requestRejected", "transferCanceled") == ["requestRejected", "transferCanceled"],
                      f"{tx_args}: {names(tx, 'requestRejected', 'errorOccurred', 'transferCanceled')}")
                rejected = tx.wait_for(lambda e: e["event"] == "requestRejected", 1, "the refusal")
                check(rejected["reason"] == refusal, f"refused with {rejected['reason']!r}")
            rx.stop()
            tx.stop()


def refusal_and_cancels():
    """A refusal, a cancel from the sender and one from the receiver: each side's
    signals in order."""
    ws = Workspace()
    write(ws.path("slow.bin"), 16 * 1024 * 1024)
    with hblab.Lab("cncl", 2) as lab:
        # refused by the user
        rx, port = receiver(lab, ws)
        tx = sender(lab, ws, port, [ws.path("slow.bin")])
        rx.wait_for(lambda e: e["event"] == "transferRequestReceived", 10, "the request")
        rx.send("reject")
        ended(tx, 10)
        check(names(tx, "connected", "waitingForAccept", "requestRejected", "transferCanceled")
              == ["connected", "waitingForAccept", "requestRejected", "transferCanceled"],
              f"sender after a refusal: {names(tx, 'connected', 'waitingForAccept', 'requestRejected', 'transferCanceled')}")
        check(tx.select(lambda e: e["event"] == "requestRejected")[0]["reason"] == "用户拒绝接收传输请求。",
              "the receiver's default refusal text")
        rx.stop()

        # cancelled by the sender
        rx, port = receiver(lab, ws, "--auto-accept")
        tx = sender(lab, ws, port, [ws.path("slow.bin")], "--limit-kb", "1024")
        tx.wait_for(lambda e: e["event"] == "progressUpdated", 10, "data flowing")
        tx.send("cancel")
        ended(tx, 10)
        check(names(tx, "errorOccurred", "transferCanceled", "transferFinished") == ["transferCanceled"],
              f"sender's end: {names(tx, 'errorOccurred', 'transferCanceled', 'transferFinished')}")
        canceled = rx.wait_for(lambda e: e["event"] == "sessionCanceled", 10, "the receiver's session end")
        check(canceled["reason"] == "Canceled by user", f"receiver's reason {canceled['reason']!r}")
        check(tail(rx, "transferCanceled", "sessionCanceled") == ["transferCanceled", "sessionCanceled"],
              f"receiver's end: {names(rx, 'transferCanceled', 'sessionCanceled')}")
        rx.stop()

        # cancelled by the receiver
        rx, port = receiver(lab, ws, "--auto-accept")
        tx = sender(lab, ws, port, [ws.path("slow.bin")], "--limit-kb", "1024")
        rx.wait_for(lambda e: e["event"] == "progressUpdated", 10, "data arriving")
        rx.send("cancel")
        ended(tx, 10)
        check(tail(tx, "errorOccurred", "transferCanceled") == ["errorOccurred", "transferCanceled"],
              f"sender's end: {names(tx, 'errorOccurred', 'transferCanceled')}")
        error = tx.select(lambda e: e["event"] == "errorOccurred")[-1]["error"]
        check(error == "对方已取消或拒绝传输：Canceled by receiver", f"sender's error {error!r}")
        check(not os.path.exists(os.path.join(ws.save, "slow.bin")), "nothing was moved into place")


def resume_wait_times_out():
    """The receiver stops answering (its process stopped) while the sender waits for
    the next file's ResumeInfo: the sender gives up after its wait, with the Part's
    text, then ends."""
    ws = Workspace()
    write(ws.path("first.bin"), 1024 * 1024)
    write(ws.path("second.bin"), 1000)
    with hblab.Lab("wait", 2) as lab:
        rx, port = receiver(lab, ws, "--auto-accept")
        tx = sender(lab, ws, port, [ws.path("first.bin"), ws.path("second.bin")], "--limit-kb", "256",
                    "--resume-wait-ms", "1500")
        tx.wait_for(lambda e: e["event"] == "progressUpdated", 10, "data flowing")
        rx.signal(signal.SIGSTOP)  # the rest of the first file still fits in the socket buffers
        try:
            end = ended(tx, 30)
        finally:
            rx.signal(signal.SIGCONT)
        check(end["event"] == "transferCanceled", f"sender ended with {end}")
        check(tail(tx, "errorOccurred", "transferCanceled") == ["errorOccurred", "transferCanceled"],
              f"sender's end: {names(tx, 'errorOccurred', 'transferCanceled')}")
        error = tx.select(lambda e: e["event"] == "errorOccurred")[-1]["error"]
        check(error == "等待对端断点续传确认超时，连接可能已中断。", f"sender's error {error!r}")
        check(names(tx, "fileCompleted") == ["fileCompleted"], "the first file was completed")


# case: (test, commands it needs besides netns-lab)
CASES = {
    "tree": (tree_arrives_whole, ()),
    "resume_sender": (lambda: resume_after(kill_receiver=False), ()),
    "resume_receiver": (lambda: resume_after(kill_receiver=True), ()),
    "sealed": (link_encryption, ()),
    "cancel": (refusal_and_cancels, ()),
    "timeout": (resume_wait_times_out, ()),
}

if __name__ == "__main__":
    hblab.run_case(CASES)
