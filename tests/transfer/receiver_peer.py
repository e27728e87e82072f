#!/usr/bin/env python3
"""The receiver as a peer meets it: hb-peer recv driven by a scripted peer that sends
the frames a well-behaved sender never produces.

    receiver_peer.py CASE      (CASE: one of the functions listed in CASES)

Runs in a network namespace of its own (the receiver binds 45455); the peer connects
over loopback. HB_PEER names the hb-peer program, HB_TEST_TMP the working folder.
"""

import hashlib
import json
import os
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hblab  # noqa: E402
from scriptedpeer import (  # noqa: E402
    CANCEL, ENCRYPTED_FRAME, FILE_DATA, FILE_END, FILE_HEADER, PING, PING_REPLY, QUICK_NOTE, RESUME_INFO,
    TRANSFER_COMPLETE, TRANSFER_REQUEST, TRANSFER_RESPONSE, Closed, Peer, compact, frame, manifest, quick_sig, seal,
    sha256_hex)

WORK = os.environ.get("HB_TEST_TMP") or os.getcwd()

ENCRYPTION_ON = "接收端已开启局域网加密保护，请在设置中启用相同传输密钥后重试。"
KEY_CHECK_FAILED = "传输密钥校验失败，请确认收发双方配置了相同的加密口令。"
USER_REFUSED = "用户拒绝接收传输请求。"
PEER_LOST = "对方非正常断开连接。"
PING_GUARD = 5  # seconds: a guard against a starved receiver, not a measure of speed
MIB = 1024 * 1024


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def folder(*parts):
    path = os.path.join(WORK, *parts)
    os.makedirs(path, exist_ok=True)
    return path


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def payload(size, seed):
    """size bytes that differ from file to file."""
    block = b"".join(hashlib.sha256(f"{seed}:{i}".encode()).digest() for i in range(64))
    return (block * (size // len(block) + 1))[:size]


class Receiver:
    """One hb-peer recv; stopped by the case's finally."""

    running = []

    def __init__(self, *options, save=None):
        self.save = save or folder("save")
        self.process = hblab.Process("hb-peer recv", [hblab.hb_peer_path(), "recv", "--save", self.save, *options])
        Receiver.running.append(self)
        self.port = self.wait("serverStarted")["port"]
        self.shares = {e["name"]: e["id"] for e in self.events("shareAdded")}

    def peer(self, **options):
        return Peer("127.0.0.1", self.port, **options)

    def events(self, name, predicate=lambda e: True):
        return self.process.select(lambda e: e["event"] == name and predicate(e))

    def wait(self, name, predicate=lambda e: True, timeout=10):
        return self.process.wait_for(lambda e: e["event"] == name and predicate(e), timeout, name)

    def wait_count(self, name, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.events(name)) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.events(name))} {name}, wanted {count}: {self.process.snapshot()[-10:]}")
            time.sleep(0.02)
        return self.events(name)

    def say(self, line):
        self.process.send(line)

    def stop(self):
        self.process.stop()

    def rss_mib(self):
        return self.process.resident_mib()

    def within_memory(self, before, what):
        hblab.within_memory(self.process, before, what)

    def ping_is_answered(self, what, source="127.0.0.1"):
        """A ping from another computer is answered within its usual time."""
        started = time.monotonic()
        with self.peer(source=source, timeout=PING_GUARD) as peer:
            peer.send(PING, compact({"id": "well-behaved", "name": "Neighbour"}))
            peer.expect(PING_REPLY, timeout=PING_GUARD)
        check(time.monotonic() - started < PING_GUARD, f"{what}: the ping took too long")


def request(peer, files, **extra):
    peer.send_json(TRANSFER_REQUEST, manifest(files, **extra))


def accepted(peer):
    reply, sealed = peer.expect_json(TRANSFER_RESPONSE)
    check(reply == {"accepted": True, "supportResume": True}, f"accepted: {reply}")
    return sealed


def refused(peer, message, resume=True):
    reply, sealed = peer.expect_json(TRANSFER_RESPONSE)
    expected = {"accepted": False, "message": message}
    if resume:
        expected["supportResume"] = True
    check(reply == expected, f"refusal {expected}, got {reply}")
    check(peer.closed_by_peer(), "the connection closes after a refusal")
    return sealed


def offer(peer, index, path, data, quick=True):
    """FileHeader; the offset of the receiver's ResumeInfo."""
    peer.header(index, path, data, quick=quick)
    info, _ = peer.expect_json(RESUME_INFO)
    check(info["index"] == index, f"ResumeInfo for index {index}: {info}")
    return info["resumeOffset"]


def send_whole(peer, files):
    """Every file from the offset the receiver asks for, then TransferComplete."""
    for index, (path, data) in enumerate(files):
        offset = offer(peer, index, path, data)
        if offset < len(data) or not data:
            peer.send_file(index, data, offset)
    peer.send(TRANSFER_COMPLETE)


def no_resume_files(root):
    left = [os.path.join(d, f) for d, _, names in os.walk(root) for f in names if ".vqmz_" in f]
    check(not left, f"resume files left: {left}")


# ---- cases -----------------------------------------------------------------------------


def encryption_gate():
    """With link encryption on, plain transfer and note frames are refused, pings pass
    plain, and a sealed transfer is answered sealed."""
    r = Receiver("--phrase", "secret", "--auto-accept")
    with r.peer() as plain:
        request(plain, [("a.txt", b"a")])
        check(not refused(plain, ENCRYPTION_ON, resume=False), "the refusal is plain")
    with r.peer() as plain:
        plain.send(PING, compact({"id": "asker", "name": "Asker"}))
        _, sealed = plain.expect(PING_REPLY)
        check(not sealed and plain.closed_by_peer(), "a plain ping is answered plain and closed")
    with r.peer() as plain:
        plain.send_json(QUICK_NOTE, {"id": "n1", "text": "plain note"})
        check(plain.closed_by_peer(), "a plain note is dropped with its connection")

    data = b"sealed content"
    with r.peer(phrase="secret") as peer:
        request(peer, [("s.txt", data)], sender_id="gate-sealed")
        check(accepted(peer), "the answer to a sealed request is sealed")
        peer.header(0, "s.txt", data, sealed=False)  # plain frame inside a sealed session
        check(peer.closed_by_peer(), "a plain file frame ends the sealed session")
    check(not os.path.exists(os.path.join(r.save, "s.txt.vqmz_part")), "no file was started")
    check(not r.events("fileReceived"), "nothing received")

    with r.peer(phrase="secret") as peer:
        request(peer, [("s.txt", data)], sender_id="gate-sealed")
        check(accepted(peer), "sealed answer")
        peer.header(0, "s.txt", data)
        info, sealed = peer.expect_json(RESUME_INFO)
        check(sealed and info == {"index": 0, "resumeOffset": 0}, f"sealed ResumeInfo: {info}")
        peer.send_file(0, data)
        peer.send(TRANSFER_COMPLETE)
        check(peer.closed_by_peer(), "closed after completion")
    r.wait("sessionFinished")
    check(read(os.path.join(r.save, "s.txt")) == data, "the sealed file arrived")
    with r.peer(phrase="secret") as peer:
        peer.send_json(QUICK_NOTE, {"id": "n2", "text": "sealed note"})
        check(peer.closed_by_peer(), "one note per connection")
    notes = r.wait_count("noteReceived", 1)
    check([n["note"]["text"] for n in notes] == ["sealed note"], f"only the sealed note arrived: {notes}")


def wrong_key():
    """A frame sealed with another phrase is refused in plain; a receiver without
    encryption still opens frames sealed with its phrase (here the fallback) and answers
    plain."""
    r = Receiver("--phrase", "right", "--auto-accept")
    with r.peer(phrase="wrong") as peer:
        request(peer, [("a.txt", b"a")])
        check(not refused(peer, KEY_CHECK_FAILED, resume=False), "the refusal is plain")
    check(not r.events("transferStarted"), "nothing started")
    r.stop()

    r = Receiver("--auto-accept", save=folder("save-plain"))
    with r.peer(phrase="") as peer:  # sealed with the fallback phrase
        request(peer, [("f.txt", b"fallback")], sender_id="wrong-key-fallback")
        check(not accepted(peer), "answers go plain while the receiver's encryption is off")
        send_whole(peer, [("f.txt", b"fallback")])
        check(peer.closed_by_peer(), "closed after completion")
    r.wait("sessionFinished")
    check(read(os.path.join(r.save, "f.txt")) == b"fallback", "file arrived")


def auto_accept_and_trust():
    """Auto-accept takes any sender; with the trust restriction an unknown sender goes
    to the user once, and is taken at once after the user accepted it; without
    auto-accept the user always decides."""
    files = [("t.txt", b"trust me")]
    r = Receiver("--auto-accept", save=folder("save-auto"))
    with r.peer() as peer:
        request(peer, files, sender_id="auto-anyone")
        accepted(peer)
        send_whole(peer, files)
    r.wait("sessionFinished")
    check(not r.events("transferRequestReceived"), "auto-accept asks nobody")
    r.stop()

    r = Receiver("--auto-accept", "--trust-pin", save=folder("save-trust"))
    with r.peer() as peer:
        request(peer, files, sender_id="trust-new", sender_name="New")
        asked = r.wait("transferRequestReceived")
        check(asked["senderName"] == "New" and asked["senderIp"] == "127.0.0.1"
              and asked["manifest"]["files"] == [{"path": "t.txt", "size": 8}], f"the request shown: {asked}")
        r.say("accept")
        accepted(peer)
        send_whole(peer, files)
    r.wait("sessionFinished")
    with r.peer() as peer:
        request(peer, [("again.txt", b"x")], sender_id="trust-new", sender_name="New")
        accepted(peer)
    check(len(r.events("transferRequestReceived")) == 1, "a trusted sender is not asked again")
    with r.peer() as peer:
        request(peer, files, sender_id="trust-other")
        r.wait_count("transferRequestReceived", 2)
    r.stop()

    r = Receiver(save=folder("save-ask"))
    for count, (reason, message) in enumerate((("", USER_REFUSED), ("太大了", "太大了")), 1):
        with r.peer() as peer:
            request(peer, files, sender_id="trust-new")
            r.wait_count("transferRequestReceived", count)
            r.say(f"reject {reason}".strip())
            refused(peer, message)
    check(not r.events("transferStarted"), "nothing started")


def queued_requests():
    """A request arriving while another is decided waits; a waiting one whose sender
    left is skipped; the first one's disconnect presents the next."""
    r = Receiver()
    a, b, c = r.peer(), r.peer(), r.peer()
    request(a, [("a.txt", b"a")], sender_name="A")
    r.wait("transferRequestReceived", lambda e: e["senderName"] == "A")
    request(b, [("b.txt", b"b")], sender_name="B")
    request(c, [("c.txt", b"c")], sender_name="C")
    check(b.leave(), "the receiver let B go")
    a.close()
    presented = r.wait("transferRequestReceived", lambda e: e["senderName"] == "C")
    # One request at a time: B and C waited while A was decided, and B, gone by then,
    # was skipped.
    check([e["senderName"] for e in r.events("transferRequestReceived")] == ["A", "C"],
          f"B left while waiting and is skipped: {r.events('transferRequestReceived')}")
    check(presented["manifest"]["files"] == [{"path": "c.txt", "size": 1}], "C's manifest")
    r.say("accept")
    accepted(c)
    send_whole(c, [("c.txt", b"c")])
    r.wait("sessionFinished")
    c.close()
    check(not r.events("sessionCanceled"), "vanished requests are dropped without a signal")


def drop_box():
    """Uploads into shared folders: every refusal, and an accepted one that creates its
    sub-folders, asks nobody and earns no trust."""
    drop, readonly, open_share = folder("drop"), folder("readonly"), folder("open")
    r = Receiver("--trust-pin", "--auto-accept",
                 "--share", json.dumps({"name": "drop", "path": drop, "allowUpload": True, "password": "1234"}),
                 "--share", json.dumps({"name": "readonly", "path": readonly, "allowUpload": False}),
                 "--share", json.dumps({"name": "open", "path": open_share, "allowUpload": True}))
    ids = r.shares
    refusals = [
        ({"targetShareId": "no-such-share"}, "目标共享文件夹不存在或已取消共享"),
        ({"targetShareId": ids["readonly"]}, "该共享文件夹未开启投递箱模式 (禁止上传)"),
        ({"targetShareId": ids["drop"], "password": "4321"}, "访问密码错误，无法向该文件夹投递文件"),
        ({"targetShareId": ids["drop"]}, "访问密码错误，无法向该文件夹投递文件"),
    ] + [({"targetShareId": ids["open"], "targetSubPath": sub}, "禁止向非法越界子目录投递文件")
         for sub in ("..", "../x", "a/../../x", "/etc", "\\\\server\\x", "C:/x", "a:b")] + [
        # A file where a folder of the path should be: the folder cannot be made.
        ({"targetShareId": ids["open"], "targetSubPath": "plain.txt/deeper"}, "目标子目录路径非法"),
        ({"targetShareId": ids["open"], "targetSubPath": "plain.txt"}, "目标子目录路径非法"),
    ]
    with open(os.path.join(open_share, "plain.txt"), "wb") as f:
        f.write(b"not a folder")
    for extra, message in refusals:
        with r.peer() as peer:
            request(peer, [("f.txt", b"f")], sender_id="dropper", **extra)
            refused(peer, message)
    check(os.listdir(os.path.dirname(open_share)).count("x") == 0, "nothing made outside the share")

    data = b"dropped"
    with r.peer() as peer:
        request(peer, [("f.txt", data)], sender_id="dropper", sender_name="Dropper",
                targetShareId=ids["drop"], targetSubPath="new/deeper", password="1234")
        accepted(peer)
        notice = r.wait("dropBoxFilesReceived")
        check(notice["shareName"] == "drop" and notice["senderName"] == "Dropper" and notice["totalFiles"] == 1
              and notice["totalBytes"] == len(data), f"notice at acceptance: {notice}")
        check(not r.events("fileReceived"), "the notice comes before any file")
        send_whole(peer, [("f.txt", data)])
    finished = r.wait("sessionFinished")
    target = os.path.join(drop, "new", "deeper")
    check(finished["savedDirectory"] == target, f"saved into the sub-folder: {finished['savedDirectory']}")
    check(read(os.path.join(target, "f.txt")) == data, "file in the drop box")
    check(not r.events("transferRequestReceived"), "drop-box uploads ask nobody")

    with r.peer() as peer:
        request(peer, [("f.txt", data)], sender_id="dropper")
        r.wait("transferRequestReceived")  # an upload did not make the sender trusted
    check(not os.path.exists(os.path.join(r.save, "f.txt")), "nothing saved")


def trust_is_per_address():
    """Trust is the device id together with the address it was trusted from: the same
    id from another host is a stranger and goes to the user again."""
    files = [("t.txt", b"trusted")]
    r = Receiver("--auto-accept", "--trust-pin", save=folder("save-pairs"))
    with r.peer() as peer:
        request(peer, files, sender_id="laptop-id", sender_name="Laptop")
        r.wait("transferRequestReceived")
        r.say("accept")
        accepted(peer)
        send_whole(peer, files)
    r.wait("sessionFinished")
    with r.peer() as peer:
        request(peer, [("again.txt", b"x")], sender_id="laptop-id")
        accepted(peer)
    check(len(r.events("transferRequestReceived")) == 1, "trusted from its own address")
    with r.peer(source="127.0.0.2") as copycat:
        request(copycat, files, sender_id="laptop-id", sender_name="Laptop")
        asked = r.wait_count("transferRequestReceived", 2)[-1]
        check(asked["senderIp"] == "127.0.0.2", f"the copied id is asked about: {asked}")
        r.say("reject")
        refused(copycat, USER_REFUSED)


LIST_DIRECTORY, DIRECTORY_LISTING, DOWNLOAD_REQUEST, DOWNLOAD_MANIFEST, THUMBNAIL_REQUEST = 0x22, 0x23, 0x24, 0x25, 0x26
LOCKED_OUT = "密码错误次数过多，请稍后再试"


def password_guesses():
    """An address that gives five wrong share passwords within a minute is refused on
    every share exchange (listing, download, thumbnails, drop box), right password or
    not; another address with the right password, pings and transfers go on."""
    vault = folder("vault")
    write(os.path.join(vault, "v.txt"), b"vault")
    r = Receiver("--auto-accept", "--share",
                 json.dumps({"name": "vault", "path": vault, "allowUpload": True, "password": "2468"}))
    vault_id = r.shares["vault"]

    def listing(password, source):
        with r.peer(source=source) as peer:
            peer.send_json(LIST_DIRECTORY, {"shareId": vault_id, "subPath": "", "password": password})
            reply, _ = peer.expect_json(DIRECTORY_LISTING)
            check(peer.closed_by_peer(), "one listing per connection")
            return reply

    for guess in ("0000", "1111", "2222", "3333", "4444"):
        reply = listing(guess, "127.0.0.2")
        check(reply["success"] is False and reply["error"] == "PASSWORD_REQUIRED", f"wrong guess {guess}: {reply}")
    reply = listing("2468", "127.0.0.2")
    check(reply == {"shareId": vault_id, "subPath": "", "success": False, "error": LOCKED_OUT},
          f"locked out even with the right password: {reply}")
    with r.peer(source="127.0.0.2") as peer:
        peer.send_json(DOWNLOAD_REQUEST, {"shareId": vault_id, "password": "2468", "paths": ["v.txt"]})
        payload, _ = peer.expect(CANCEL)
        check(payload.decode() == LOCKED_OUT, f"download refused: {payload!r}")
    with r.peer(source="127.0.0.2") as peer:
        peer.send_json(THUMBNAIL_REQUEST, {"shareId": vault_id, "password": "2468", "paths": ["v.txt"]})
        check(peer.closed_by_peer(), "thumbnails refused without a frame")
    with r.peer(source="127.0.0.2") as peer:
        request(peer, [("d.txt", b"d")], targetShareId=vault_id, password="2468")
        refused(peer, LOCKED_OUT)

    # The rightful user on another computer is not affected.
    reply = listing("2468", "127.0.0.1")
    check(reply["success"] is True and [i["name"] for i in reply["items"]] == ["v.txt"], f"listing: {reply}")
    with r.peer() as peer:
        peer.send_json(DOWNLOAD_REQUEST, {"shareId": vault_id, "password": "2468", "paths": ["v.txt"]})
        manifest_reply, _ = peer.expect_json(DOWNLOAD_MANIFEST)
        check(manifest_reply["totalFiles"] == 1, f"download granted: {manifest_reply}")
    with r.peer() as peer:
        request(peer, [("d.txt", b"dropped")], targetShareId=vault_id, password="2468")
        accepted(peer)
        send_whole(peer, [("d.txt", b"dropped")])
    r.wait("sessionFinished")
    check(read(os.path.join(vault, "d.txt")) == b"dropped", "dropped from the rightful address")
    with r.peer(source="127.0.0.2") as peer:
        peer.send(PING, compact({"id": "guesser", "name": "Guesser"}))
        peer.expect(PING_REPLY)
    errors = [line for line in r.process._stderr if "[PasswordGuard]" in line]
    check(len(errors) == 1 and "127.0.0.2" in errors[0], f"the lockout is logged once: {errors}")


def skip_and_unique_names():
    """A file already there is skipped; one whose name is taken by other content gets a
    unique name; an empty file is created and verified."""
    r = Receiver("--auto-accept")
    same = payload(40000, "same")
    taken = payload(100, "new")
    write(os.path.join(r.save, "same.bin"), same)
    write(os.path.join(r.save, "dir", "taken.txt"), b"older content")
    files = [("same.bin", same), ("dir/taken.txt", taken), ("empty.txt", b"")]
    with r.peer(byte_by_byte=True) as peer:
        request(peer, files)
        accepted(peer)
        check(offer(peer, 0, "same.bin", same) == len(same), "ResumeInfo carries the size of a file already there")
        check(offer(peer, 1, "dir/taken.txt", taken) == 0, "other content starts from zero")
        peer.send_file(1, taken)
        check(offer(peer, 2, "empty.txt", b"") == 0, "an empty file is never skipped")
        peer.send_file(2, b"")
        peer.send(TRANSFER_COMPLETE)
    finished = r.wait("sessionFinished")
    saved = [os.path.join(r.save, name) for name in ("same.bin", "dir/taken_1.txt", "empty.txt")]
    check(finished["savedPaths"] == saved, f"saved paths (the skipped file, the unique name): {finished['savedPaths']}")
    skipped = r.wait("resumeNotified")
    check(skipped["fileIndex"] == 0 and skipped["isSkipped"] and skipped["resumeOffset"] == len(same),
          f"skip notice: {skipped}")
    received = [(e["fileIndex"], e["fileName"]) for e in r.events("fileReceived")]
    check(received == [(0, "same.bin"), (1, "dir/taken.txt"), (2, "empty.txt")], f"fileReceived: {received}")
    check([e["fileIndex"] for e in r.events("checksumVerified") if e["valid"]] == [1, 2], "both checked")
    check(read(os.path.join(r.save, "dir", "taken.txt")) == b"older content", "the older file is untouched")
    check(read(os.path.join(r.save, "dir", "taken_1.txt")) == taken, "the new one took a unique name")
    check(read(os.path.join(r.save, "empty.txt")) == b"", "empty file created")
    no_resume_files(r.save)

    # The empty file sent again lands on the one already there: no "empty_1.txt".
    with r.peer() as peer:
        request(peer, [("empty.txt", b"")])
        accepted(peer)
        check(offer(peer, 0, "empty.txt", b"") == 0, "an empty file is sent again")
        peer.send_file(0, b"")
        peer.send(TRANSFER_COMPLETE)
    check(len(r.wait_count("sessionFinished", 2)) == 2, "second session finished")
    check(sorted(os.listdir(r.save)) == ["dir", "empty.txt", "same.bin"], f"saved: {sorted(os.listdir(r.save))}")


def resume():
    """Partial files: resumed only when the header's quick signature is the one kept in
    the sidecar; discarded otherwise (no sidecar, another signature, none announced),
    and when as large as the file."""
    r = Receiver("--auto-accept")
    size = 300000
    half = 120000
    cases = [
        # name, sidecar (None: none), header quick signature, expected offset
        ("sidecar.bin", "match", True, half),
        ("other-source.bin", "other", True, 0),
        ("no-sidecar-sig.bin", None, True, 0),
        ("no-sidecar-nosig.bin", None, False, 0),
        ("sidecar-nosig.bin", "match", False, 0),
        ("full-part.bin", "match-full", True, 0),
    ]
    files = []
    for name, sidecar, _quick, _offset in cases:
        data = payload(size, name)
        files.append((name, data))
        final = os.path.join(r.save, name)
        write(final + ".vqmz_part", data if sidecar == "match-full" else data[:half])
        if sidecar:
            sig = quick_sig(data) if sidecar.startswith("match") else quick_sig(b"another file")
            write(final + ".vqmz_meta", compact({"totalBytes": size, "quickSig": sig}))
    with r.peer() as peer:
        request(peer, files)
        accepted(peer)
        for index, ((name, sidecar, quick, expected), (_, data)) in enumerate(zip(cases, files)):
            offset = offer(peer, index, name, data, quick=quick)
            check(offset == expected, f"{name}: resumed at {offset}, wanted {expected}")
            digest = sha256_hex(data).upper() if index == 0 else None  # upper case verifies too
            peer.send_file(index, data, offset, digest=digest)
        peer.send(TRANSFER_COMPLETE)
    r.wait("sessionFinished")
    resumed = [(e["fileName"], e["resumeOffset"]) for e in r.events("resumeNotified")]
    check(resumed == [("sidecar.bin", half)], f"resume notices: {resumed}")
    check(all(e["valid"] for e in r.events("checksumVerified")) and len(r.events("checksumVerified")) == len(cases),
          f"all verified: {r.events('checksumVerified')}")
    for name, data in files:
        check(read(os.path.join(r.save, name)) == data, f"{name} arrived whole")
    no_resume_files(r.save)


def mismatch():
    """A wrong digest deletes the partial file (fresh or resumed) and the session still
    finishes; a FileEnd before all announced data fails the file; one without a digest
    is taken unchecked when the file came whole, and fails it when it was resumed."""
    r = Receiver("--auto-accept")
    fresh, resumed, short, good, unchecked, spliced = (
        payload(70000, n) for n in ("fresh", "resumed", "short", "good", "unchecked", "spliced"))
    for name, data in (("resumed.bin", resumed), ("spliced.bin", spliced)):
        final = os.path.join(r.save, name)
        write(final + ".vqmz_part", data[:1000])
        write(final + ".vqmz_meta", compact({"totalBytes": len(data), "quickSig": quick_sig(data)}))
    files = [("fresh.bin", fresh), ("resumed.bin", resumed), ("short.bin", short), ("good.bin", good),
             ("unchecked.bin", unchecked), ("spliced.bin", spliced)]
    with r.peer() as peer:
        request(peer, files)
        accepted(peer)
        check(offer(peer, 0, "fresh.bin", fresh) == 0, "fresh")
        peer.send_file(0, fresh, digest="0" * 64)
        check(offer(peer, 1, "resumed.bin", resumed) == 1000, "resumed")
        peer.send_file(1, resumed, 1000, digest=sha256_hex(b"other"))
        check(offer(peer, 2, "short.bin", short) == 0, "short")
        peer.send(FILE_DATA, short[:5000])
        peer.send_json(FILE_END, {"index": 2, "sha256": sha256_hex(short[:5000]), "size": len(short)})
        send_rest = offer(peer, 3, "good.bin", good)
        peer.send_file(3, good, send_rest)
        check(offer(peer, 4, "unchecked.bin", unchecked) == 0, "unchecked")
        peer.send(FILE_DATA, unchecked)
        peer.send_json(FILE_END, {"index": 4, "sha256": "  "})
        check(offer(peer, 5, "spliced.bin", spliced) == 1000, "spliced: resumed")
        peer.send(FILE_DATA, spliced[1000:])
        peer.send_json(FILE_END, {"index": 5, "size": len(spliced)})
        peer.send(TRANSFER_COMPLETE)
    finished = r.wait("sessionFinished")
    check(r.events("transferFinished"), "transferFinished as well")
    verdicts = [(e["fileName"], e["valid"]) for e in r.events("checksumVerified")]
    check(verdicts == [("fresh.bin", False), ("resumed.bin", False), ("short.bin", False), ("good.bin", True),
                       ("spliced.bin", False)], f"verdicts: {verdicts}")
    errors = [e["error"] for e in r.events("errorOccurred")]
    check(errors == [f"文件校验和不匹配，数据可能已损坏: {n}"
                     for n in ("fresh.bin", "resumed.bin", "short.bin", "spliced.bin")], f"errors: {errors}")
    check([e["fileName"] for e in r.events("fileReceived")] == ["good.bin", "unchecked.bin"], "received")
    check(read(os.path.join(r.save, "unchecked.bin")) == unchecked, "the unchecked file is in place")
    check(sorted(os.listdir(r.save)) == ["good.bin", "unchecked.bin"], f"failed files are gone: {os.listdir(r.save)}")
    check(finished["remainingActive"] == 0, "no session left")
    saved = ["", "", "", os.path.join(r.save, "good.bin"), os.path.join(r.save, "unchecked.bin"), ""]
    check(finished["savedPaths"] == saved, f"saved paths: {finished['savedPaths']}")


def unsafe_paths():
    """A header whose path leaves the save folder ends the session; nothing is written
    outside."""
    r = Receiver("--auto-accept", save=folder("jail", "save"))
    outside = os.path.dirname(r.save)
    absolute = os.path.join(WORK, "absolute-target")
    for path in ("../x", "a/../../x", absolute, "C:/x", "..\\x", "sub/x:stream"):
        with r.peer() as peer:
            request(peer, [(path, b"escape")])
            accepted(peer)
            peer.header(0, path, b"escape")
            check(peer.closed_by_peer(), f"{path}: connection closed")
        r.wait("errorOccurred", lambda e, p=path: e["error"] == f"拒收含非法越界路径的文件: {p}")
    check(sorted(os.listdir(outside)) == ["save"], f"nothing beside the save folder: {os.listdir(outside)}")
    check(not [n for n in os.listdir(WORK) if n.startswith("absolute-target")], "nothing at the absolute path")
    check(not os.listdir(r.save), f"nothing in the save folder: {os.listdir(r.save)}")
    check(not r.events("sessionFinished"), "no session finished")


def header_mismatch():
    """A header must announce a file of the accepted request (index, path, size), and
    data beyond the announced size ends the session."""
    r = Receiver("--auto-accept")
    data = b"announced"
    headers = [
        {"path": "a.txt", "size": len(data), "index": 1},           # index out of range
        {"path": "a.txt", "size": len(data), "index": -1},
        {"path": "other.txt", "size": len(data), "index": 0},       # another path
        {"path": "a.txt", "size": 10 ** 12, "index": 0},            # another size
        {"path": "A.txt", "size": len(data), "index": 0},
    ]
    for header in headers:
        with r.peer() as peer:
            request(peer, [("a.txt", data)])
            accepted(peer)
            peer.send_json(FILE_HEADER, dict(header, quickSig=""))
            check(peer.closed_by_peer(), f"{header}: connection closed")
        r.wait("errorOccurred", lambda e, p=header["path"]: e["error"] == f"文件头与已接受的传输清单不符，拒收: {p}")
    check(len(r.events("errorOccurred")) == len(headers), "one error each")
    check(not os.listdir(r.save), f"nothing written: {os.listdir(r.save)}")

    with r.peer() as peer:
        request(peer, [("a.txt", data)])
        accepted(peer)
        check(offer(peer, 0, "a.txt", data) == 0, "offset 0")
        peer.send(FILE_DATA, data + b"and more")
        check(peer.closed_by_peer(), "data beyond the size ends the session")
    r.wait("errorOccurred", lambda e: e["error"] == "收到的文件数据超出声明的大小，已中止接收: a.txt")
    check(not os.path.exists(os.path.join(r.save, "a.txt")), "no file moved into place")
    check(os.path.getsize(os.path.join(r.save, "a.txt.vqmz_part")) == 0, "nothing of the excess was written")


def disconnect_mid_file():
    """A peer lost mid-file cancels the session and keeps the partial file, from which
    the next attempt resumes."""
    r = Receiver("--auto-accept")
    data = payload(3 * 262144 + 17, "mid")
    with r.peer() as peer:
        request(peer, [("big.bin", data)], sender_name="Leaver")
        accepted(peer)
        check(offer(peer, 0, "big.bin", data) == 0, "fresh")
        peer.send(FILE_DATA, data[:262144])
        peer.send(FILE_DATA, data[262144:400000])
        r.wait("progressUpdated", lambda e: e["fileBytesReceived"] == 400000)
    canceled = r.wait("sessionCanceled")
    check(canceled["reason"] == PEER_LOST and canceled["peerName"] == "Leaver" and canceled["peerIp"] == "127.0.0.1",
          f"sessionCanceled: {canceled}")
    check(r.wait("transferCanceled")["reason"] == PEER_LOST, "transferCanceled")
    part = os.path.join(r.save, "big.bin.vqmz_part")
    check(read(part) == data[:400000], "the partial file holds what arrived")
    check(json.loads(read(os.path.join(r.save, "big.bin.vqmz_meta"))) == {"totalBytes": len(data),
                                                                          "quickSig": quick_sig(data)}, "sidecar")
    with r.peer() as peer:
        request(peer, [("big.bin", data)])
        accepted(peer)
        offset = offer(peer, 0, "big.bin", data)
        check(offset == 400000, f"resumed at {offset}")
        peer.send_file(0, data, offset)
        peer.send(TRANSFER_COMPLETE)
    r.wait("sessionFinished")
    check(read(os.path.join(r.save, "big.bin")) == data, "whole file after the resume")
    no_resume_files(r.save)


def cancels():
    """Cancel from the sender ends the session with its reason; cancel on the receiver's
    side tells the sender."""
    r = Receiver("--auto-accept")
    with r.peer() as peer:
        request(peer, [("c.txt", b"c")], sender_name="Sender")
        accepted(peer)
        peer.send(CANCEL, "用户取消".encode())
        check(peer.closed_by_peer(), "closed after the sender's cancel")
    canceled = r.wait("sessionCanceled")
    check(canceled["reason"] == "用户取消" and r.wait("transferCanceled")["reason"] == "用户取消", f"{canceled}")
    with r.peer() as peer:
        request(peer, [("c.txt", b"c")])
        accepted(peer)
        r.say("cancel")
        reason, _ = peer.expect(CANCEL)
        check(reason == b"Canceled by receiver" and peer.closed_by_peer(), f"receiver's cancel: {reason}")
    r.wait("sessionCanceled", lambda e: e["reason"] == "您已取消接收")


def ping_and_note():
    """A ping is answered with this computer's record and closed; a note goes to the
    note history with the sender's address filled in; each connection carries one."""
    r = Receiver()
    with r.peer(byte_by_byte=True) as peer:
        peer.send(PING, compact({"id": "asker", "name": "Asker", "ip": "", "tcpPort": 45460}))
        reply, _ = peer.expect_json(PING_REPLY)
        check(reply["tcpPort"] == 45455 and "id" in reply, f"PingReply: {reply}")
        check(peer.closed_by_peer(), "closed after the reply")
    pinged = r.wait("pingDeviceDiscovered")["device"]
    check(pinged["id"] == "asker" and pinged["ip"] == "127.0.0.1", f"pinged: {pinged}")

    with r.peer() as peer:
        peer.send_json(QUICK_NOTE, {"id": "n1", "senderName": "Phone", "text": "你好"})
        peer.send_json(QUICK_NOTE, {"id": "n2", "text": "second on one connection"})
        check(peer.closed_by_peer(), "one note per connection")
    with r.peer() as peer:
        peer.send(QUICK_NOTE, b"[not an object]")
        check(peer.closed_by_peer(), "an unreadable note closes too")
    note = r.wait("noteReceived")["note"]
    check(note["text"] == "你好" and note["senderIp"] == "127.0.0.1" and not note["isOutgoing"], f"note: {note}")
    # A ping after the notes: once it is reported, any further note would have been too.
    with r.peer() as peer:
        peer.send_json(PING, {"id": "after-notes", "name": "Asker", "ip": "", "tcpPort": 45460})
        peer.expect(PING_REPLY)
    r.wait("pingDeviceDiscovered", lambda e: e["device"]["id"] == "after-notes")
    check(len(r.events("noteReceived")) == 1, "only the first note")


# ---- a hostile neighbour: each attack, then a well-behaved peer served as usual ----


def idle_connections():
    """1100 connections from one address that send nothing or half a frame: 16 are held,
    every further one is closed at once, and the held ones once their first-frame time
    is up; a request waiting for the user all that time keeps its connection, and pings
    are answered throughout."""
    hblab.raise_file_limit()
    r = Receiver("--first-frame-timeout", "3000")
    r.ping_is_answered("before")
    before = r.rss_mib()
    waiting = r.peer(source="127.0.0.3")
    request(waiting, [("patient.txt", b"patient")], sender_name="Patient")
    r.wait("transferRequestReceived")
    held = []
    for i in range(1100):
        peer = r.peer(source="127.0.0.2")
        if i % 2:
            peer.send_raw(compact({"id": "x"})[:4])  # not even a frame header
        else:
            peer.send_raw(b"VQMZ\x0e\x00\x00\x01\x00{")  # half a ping
        held.append(peer)
    r.ping_is_answered("during the attack")
    socks = [peer.sock for peer in held]
    still_open = hblab.open_count_settles(socks, 16, timeout=2)
    check(still_open <= 16, f"{still_open} connections of one address held at once")
    left = hblab.open_count_settles(socks, 0, timeout=20)
    check(left == 0, f"{left} connections without a transfer still open after their time")
    for peer in held:
        peer.close()
    # The waiting request came before every one of them: its time was up too.
    check(hblab.is_open(waiting.sock), "the request waiting for the user lost its connection")
    r.say("accept")
    accepted(waiting)
    send_whole(waiting, [("patient.txt", b"patient")])
    r.wait("sessionFinished")
    waiting.close()
    check(read(os.path.join(r.save, "patient.txt")) == b"patient", "the patient transfer arrived")
    r.ping_is_answered("after the attack")
    r.within_memory(before, "idle connections")


def partial_frames():
    """Frames announced at 64 MiB on many connections, each sending part of one: their
    bytes share one 256 MiB budget, and the connection holding the largest is dropped
    when they would exceed it; a transfer and a ping are served meanwhile."""
    r = Receiver("--auto-accept")
    r.ping_is_answered("before")
    before = r.rss_mib()
    announced = struct.pack(">IbI", 0x56514D5A, FILE_DATA, 64 * MIB)

    def flood(source, mib):
        peer = r.peer(source=source, timeout=30)
        peer.send_raw(announced + b"p" * (mib * MIB))
        return peer

    small = [flood(f"127.0.0.{20 + i}", 20) for i in range(10)]   # 200 MiB
    first_big = flood("127.0.0.40", 40)                              # 240 MiB
    second_big = flood("127.0.0.41", 40)                             # 280 MiB: one has to go
    check(hblab.open_count_settles([first_big.sock], 0, timeout=10) == 0, "the largest incomplete frame was not dropped")
    check(all(hblab.is_open(p.sock) for p in small + [second_big]), "a connection holding less was dropped")

    files = [("wanted.bin", payload(3 * MIB, "wanted"))]
    with r.peer(timeout=30) as peer:
        request(peer, files)
        accepted(peer)
        send_whole(peer, files)
        check(peer.closed_by_peer(timeout=30), "closed after completion")
    r.wait("sessionFinished")
    check(read(os.path.join(r.save, "wanted.bin")) == files[0][1], "the transfer arrived whole")
    r.ping_is_answered("during the attack")
    for peer in small + [first_big, second_big]:
        peer.close()
    r.ping_is_answered("after the attack")
    r.within_memory(before, "incomplete frames")


def sealed_replay():
    """Sealed frames recorded on the way and sent again: a note is not filed again and
    a transfer is not received again; fresh sealed frames are taken as ever."""
    r = Receiver("--phrase", "secret", "--auto-accept")
    r.ping_is_answered("before")
    before = r.rss_mib()
    note = frame(ENCRYPTED_FRAME, seal("secret", QUICK_NOTE, compact({"id": "n1", "text": "only once"})))
    data = b"sent once"
    transfer = b"".join(frame(ENCRYPTED_FRAME, seal("secret", kind, body)) for kind, body in (
        (TRANSFER_REQUEST, compact(manifest([("once.txt", data)], sender_id="replayed"))),
        (FILE_HEADER, compact({"path": "once.txt", "size": len(data), "index": 0, "quickSig": quick_sig(data)})),
        (FILE_DATA, data),
        (FILE_END, compact({"index": 0, "sha256": sha256_hex(data), "size": len(data)})),
        (TRANSFER_COMPLETE, b"")))
    refusal = [(TRANSFER_RESPONSE, {"accepted": False, "message": KEY_CHECK_FAILED})]
    for attempt in range(3):
        # Sent again, they are frames that do not open: refused as with a wrong key.
        check(replies(r, note) == ([] if attempt == 0 else refusal), f"note, attempt {attempt}")
        answers = replies(r, transfer)
        check(answers == ([(TRANSFER_RESPONSE, {"accepted": True, "supportResume": True}),
                           (RESUME_INFO, {"index": 0, "resumeOffset": 0})] if attempt == 0 else refusal),
              f"transfer, attempt {attempt}: {answers}")
        r.wait_count("sessionFinished", 1)
    # A ping after the replays: once it is reported, any replayed note would have been.
    r.ping_is_answered("after the replays")
    r.wait("pingDeviceDiscovered", lambda e: e["device"]["id"] == "well-behaved")
    check([n["note"]["text"] for n in r.events("noteReceived")] == ["only once"], f"notes: {r.events('noteReceived')}")
    check(len(r.events("sessionFinished")) == 1 and sorted(os.listdir(r.save)) == ["once.txt"],
          f"received again: {sorted(os.listdir(r.save))}")

    with r.peer(phrase="secret") as peer:
        peer.send_json(QUICK_NOTE, {"id": "n2", "text": "fresh"})
        check(peer.leave(), "one note per connection")
    r.wait_count("noteReceived", 2)
    with r.peer(phrase="secret") as peer:
        request(peer, [("fresh.txt", b"fresh")])
        check(accepted(peer), "sealed answer")
        send_whole(peer, [("fresh.txt", b"fresh")])
    r.wait_count("sessionFinished", 2)
    r.within_memory(before, "sealed replays")


def replies(r, recorded):
    """What the receiver answers, until it closes, to bytes recorded on another connection."""
    answers = []
    with r.peer(phrase="secret") as peer:
        peer.send_raw(recorded)
        peer.sock.shutdown(socket.SHUT_WR)
        try:
            while True:
                kind, body, _ = peer.recv()
                answers.append((kind, json.loads(body)))
        except Closed:
            return answers


def resume_splice():
    """Another computer that knows a partial file's name and size cannot finish it:
    without the sidecar's quick signature the file starts over, and with it but no
    digest the file fails its check and is not kept; the rightful sender then resumes
    its own partial file."""
    r = Receiver("--auto-accept")
    r.ping_is_answered("before")
    before = r.rss_mib()
    data = payload(2 * MIB + 5, "original")
    final = os.path.join(r.save, "report.pdf")
    tail = payload(MIB + 5, "forged")

    def interrupted():
        write(final + ".vqmz_part", data[:MIB])
        write(final + ".vqmz_meta", compact({"totalBytes": len(data), "quickSig": quick_sig(data)}))

    attacks = [
        # what, quick signature announced, digest sent, offset granted
        ("no quick signature", "", sha256_hex(data[:MIB] + tail), 0),
        ("another quick signature", quick_sig(b"other"), sha256_hex(data[:MIB] + tail), 0),
        ("its quick signature, no digest", quick_sig(data), None, MIB),
    ]
    for what, sig, digest, granted in attacks:
        interrupted()
        with r.peer(source="127.0.0.2") as peer:
            request(peer, [("report.pdf", data)])
            accepted(peer)
            peer.send_json(FILE_HEADER, {"path": "report.pdf", "size": len(data), "index": 0, "quickSig": sig})
            info, _ = peer.expect_json(RESUME_INFO)
            check(info["resumeOffset"] == granted, f"{what}: offset {info['resumeOffset']}")
            if granted == 0:
                peer.close()  # and never sends the file
                continue
            peer.send(FILE_DATA, tail)
            peer.send_json(FILE_END, {"index": 0, "size": len(data)} if digest is None
                           else {"index": 0, "sha256": digest, "size": len(data)})
            peer.send(TRANSFER_COMPLETE)
            check(peer.closed_by_peer(), "closed after completion")
        r.wait("checksumVerified", lambda e: not e["valid"])
        check(not os.path.exists(final) and not os.path.exists(final + ".vqmz_part"),
              f"{what}: the spliced file was kept: {os.listdir(r.save)}")
    check(not r.events("fileReceived"), f"nothing received: {r.events('fileReceived')}")

    interrupted()
    with r.peer() as peer:
        request(peer, [("report.pdf", data)])
        accepted(peer)
        check(offer(peer, 0, "report.pdf", data) == MIB, "the rightful sender resumes")
        peer.send_file(0, data, MIB)
        peer.send(TRANSFER_COMPLETE)
    r.wait("fileReceived")
    check(read(final) == data, "the rightful file arrived whole")
    no_resume_files(r.save)
    r.ping_is_answered("after the attack")
    r.within_memory(before, "resume splicing")


CASES = {f.__name__: f for f in (encryption_gate, wrong_key, auto_accept_and_trust, trust_is_per_address,
                                 queued_requests, drop_box, password_guesses, skip_and_unique_names, resume, mismatch,
                                 unsafe_paths, header_mismatch, disconnect_mid_file, cancels, ping_and_note,
                                 idle_connections, partial_frames, sealed_replay, resume_splice)}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}}")
    try:
        CASES[sys.argv[1]]()
    finally:
        for receiver in Receiver.running:
            receiver.stop()
    print(f"{sys.argv[1]}: ok")
