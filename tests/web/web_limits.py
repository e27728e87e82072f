#!/usr/bin/env python3
"""The phone web server as a hostile LAN neighbour meets it: hb-peer web attacked by
scripted clients from one address (127.0.0.2) while a phone (127.0.0.1) keeps using
it. Every case is the attack, then the phone served as usual, and the server's
resident memory after the attack within 64 MiB of what it was before.

    web_limits.py CASE      (CASE: one of the functions listed in CASES)

Runs in a network namespace of its own (the server binds 8080). HB_PEER names the
hb-peer program, HB_TEST_TMP the working folder.
"""

import hashlib
import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import hblab  # noqa: E402
from hblab import check, is_open, open_count_settles, raise_file_limit, within_memory  # noqa: E402

WORK = os.environ.get("HB_TEST_TMP") or os.getcwd()
MIB = 1024 * 1024
ATTACKER = "127.0.0.2"
PHONE = "127.0.0.1"
PORT = 8080
PHONE_TIMEOUT = 5  # a guard against a starved phone, not a measure of speed
LOCKED_OUT = "密码错误次数过多，请稍后再试"


def folder(*parts):
    path = os.path.join(WORK, *parts)
    os.makedirs(path, exist_ok=True)
    return path


class Server:
    """One hb-peer web with the shares given as (name, password or None)."""

    def __init__(self, *options, shares=(), env=None):
        self.shares = {}
        for name, password in shares:
            path = folder("shares", name)
            with open(os.path.join(path, f"{name}.txt"), "wb") as f:
                f.write(name.encode())
            args = ["share", "--path", path, "--name", name] + (["--password", password] if password else [])
            sharing = hblab.Process("hb-peer share", [hblab.hb_peer_path(), *args])
            added = sharing.wait_for(lambda e: e["event"] in ("shareAdded", "shareFailed"), 10, "share")
            check(added["event"] == "shareAdded", f"share {name}: {added}")
            self.shares[name] = added["share"]["id"]
            sharing.stop()
        self.process = hblab.Process("hb-peer web", [hblab.hb_peer_path(), "web", "--save", folder("save"),
                                                     "--quiet-progress", *options], env=env)
        self.process.wait_for(lambda e: e["event"] == "serverStarted" and e["port"] == PORT, 10, "serverStarted")

    def stop(self):
        self.process.stop()


def connect(source, timeout=10):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout, source_address=(source, 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_to_end(sock, timeout=PHONE_TIMEOUT):
    sock.settimeout(timeout)
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except ConnectionResetError:
            return bytes(data)
        if not chunk:
            return bytes(data)
        data += chunk


def request(method, target, source=PHONE, headers=(), body=b"", timeout=PHONE_TIMEOUT):
    """(status, headers dict, body) of one request read to the connection's end."""
    with connect(source, timeout) as sock:
        head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in headers)
        if body:
            head += f"Content-Length: {len(body)}\r\n"
        sock.sendall(head.encode() + b"\r\n" + body)
        reply = read_to_end(sock, timeout)
    head, _, rest = reply.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, rest


def phone_is_served(what):
    """The phone page and the share list come as ever, each within the phone's guard."""
    for target in ("/", "/api/shares"):
        started = time.monotonic()
        status, _, body = request("GET", target)
        check(status == 200 and body, f"{what}: the phone got {status} for {target}")
        check(time.monotonic() - started < PHONE_TIMEOUT, f"{what}: {target} took too long")


# ---- cases -----------------------------------------------------------------------------


def stalled_requests():
    """1100 connections from one address that send a head and then nothing (or half a
    head): 64 are held, every further one is closed at once, and the held ones are
    closed once they made no progress for the idle timeout; the phone is served
    throughout."""
    raise_file_limit()
    server = Server("--idle-timeout", "8000")
    phone_is_served("before")
    before = server.process.resident_mib()
    held = []
    for i in range(1100):
        sock = connect(ATTACKER)
        if i % 2:
            sock.sendall(b"POST /api/note HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n{")
        else:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        held.append(sock)
    # The phone's connection was taken in after every one of them: the refused ones
    # are closed by now, long before any idle timeout.
    phone_is_served("during the attack")
    still_open = open_count_settles(held, 64, timeout=2)
    check(still_open <= 64, f"{still_open} connections of one address held at once")
    left = open_count_settles(held, 0, timeout=20)
    check(left == 0, f"{left} stalled connections still open after the idle timeout")
    for sock in held:
        check(read_to_end(sock, timeout=1) == b"", "a stalled connection was answered instead of closed")
        sock.close()
    phone_is_served("after the attack")
    within_memory(server.process, before, "stalled requests")
    server.stop()


def buffered_bodies():
    """40 connections each sending a 50 MiB form at once: what is buffered stays within
    one 128 MiB budget (the rest get 503 before their body is read); a blacklisted
    address is refused as soon as its head is in."""
    blocked = "127.0.0.99"
    server = Server("--block", blocked)
    phone_is_served("before")
    before = server.process.resident_mib()
    body_size = 50 * MIB
    head = (f"POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            f"Content-Length: {body_size}\r\n\r\n").encode()
    part = b"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n"
    tail = b"\r\n--b--\r\n"
    body = part + b"x" * (body_size - len(part) - len(tail)) + tail

    with connect(blocked) as sock:
        sock.sendall(head)  # and never the body
        reply = read_to_end(sock)
    check(reply.startswith(b"HTTP/1.1 403 "), f"blocked before the body: {reply[:120]!r}")

    senders = [connect(f"127.0.0.{10 + i}") for i in range(40)]
    for sock in senders:
        sock.sendall(head)
    busy = [s for s in senders if not is_open_after(s, 0.5)]
    admitted = [s for s in senders if s not in busy]
    for sock in busy:
        reply = read_to_end(sock)
        check(reply.startswith(b"HTTP/1.1 503 "), f"a body beyond the budget: {reply[:80]!r}")
        sock.close()
    check(len(admitted) == 2, f"{len(admitted)} bodies of 50 MiB buffered at once")
    phone_is_served("while two bodies are buffered")
    for sock in admitted:
        sock.sendall(body)
    for sock in admitted:
        reply = read_to_end(sock, timeout=60)
        check(reply.startswith(b"HTTP/1.1 200 ") and b'"count":1' in reply, f"form saved: {reply[:200]!r}")
        sock.close()
    phone_is_served("after the attack")
    within_memory(server.process, before, "buffered bodies")
    server.stop()


def is_open_after(sock, seconds):
    """Still open and unanswered after the server had `seconds` to answer."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not is_open(sock):
            return False
        time.sleep(0.02)
    return True


def websocket_pongs():
    """A client that sends pings as fast as it can and never reads: it is closed once
    1 MiB of pongs waits for it, and the phone's own push channel goes on."""
    server = Server()
    phone_is_served("before")
    phone = websocket(PHONE)
    before = server.process.resident_mib()
    attacker = websocket(ATTACKER)
    attacker.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    ping = ws_frame(0x9, b"p" * 125) * 2048
    sent = 0
    closed = False
    attacker.settimeout(5)
    deadline = time.monotonic() + 30
    while sent < 4096 * MIB and time.monotonic() < deadline:
        try:
            attacker.sendall(ping)
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        sent += len(ping)
    check(closed, f"a client that never reads was still served after {sent // MIB} MiB of pings")
    attacker.close()
    phone.sendall(ws_frame(0x9, b"still here"))
    phone.settimeout(PHONE_TIMEOUT)
    check(phone.recv(64) == b"\x8a\x0astill here", "the phone's channel answers")
    phone.close()
    phone_is_served("after the attack")
    within_memory(server.process, before, "unread pongs")
    server.stop()


def websocket(source):
    sock = connect(source)
    sock.sendall(f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nOrigin: http://127.0.0.1:{PORT}\r\n"
                 "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    sock.settimeout(PHONE_TIMEOUT)
    reply = b""
    while b"\"connected\"" not in reply:
        chunk = sock.recv(4096)
        check(chunk, f"upgrade from {source}: {reply!r}")
        reply += chunk
    check(reply.startswith(b"HTTP/1.1 101 "), f"upgrade from {source}: {reply[:80]!r}")
    return sock


def ws_frame(opcode, payload):
    key = b"\x11\x22\x33\x44"
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + masked


def password_guesses():
    """A neighbour guessing a 4-digit PIN as fast as it can: five wrong guesses are
    answered, then 429 with the lockout text, even for the right PIN; the phone with
    the right PIN is served."""
    server = Server(shares=[("vault", "2468")])
    vault = server.shares["vault"]
    phone_is_served("before")
    before = server.process.resident_mib()
    answers = {}
    for pin in range(200):
        status, fields, body = request("GET", f"/api/dir?shareId={vault}&password={pin:04d}", source=ATTACKER)
        answers[status] = answers.get(status, 0) + 1
        if status == 429:
            check(json.loads(body) == {"success": False, "error": LOCKED_OUT} and int(fields["retry-after"]) > 0,
                  f"429 reply: {fields} {body!r}")
    check(answers == {401: 5, 429: 195}, f"answers to 200 guesses: {answers}")
    status, _, _ = request("GET", f"/api/dir?shareId={vault}&password=2468", source=ATTACKER)
    check(status == 429, f"the right PIN from the guessing address: {status}")
    status, _, body = request("GET", f"/api/dir?shareId={vault}&password=2468")
    check(status == 200 and json.loads(body)["items"][0]["name"] == "vault.txt", f"the phone's listing: {status}")
    phone_is_served("after the attack")
    within_memory(server.process, before, "password guesses")
    logged = [line for line in server.process._stderr if "[PasswordGuard]" in line]
    check(len(logged) == 1, f"the lockout is logged once: {logged}")
    server.stop()


def foreign_names():
    """A page served under another name that resolves to us (DNS rebinding) gets 421
    on every path, the push channel included; a page of another origin cannot open the
    push channel under our own name either."""
    server = Server(shares=[("open", None)])
    before = server.process.resident_mib()
    for target in ("/", "/api/shares", "/api/upload?filename=r.txt", "/ws"):
        method = "POST" if "upload" in target else "GET"
        with connect(ATTACKER) as sock:
            sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: rebound.example:{PORT}\r\n"
                         f"Origin: http://rebound.example:{PORT}\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 3\r\n\r\nabc".encode())
            reply = read_to_end(sock)
        check(reply.startswith(b"HTTP/1.1 421 "), f"{target} under a foreign name: {reply[:80]!r}")
    check(not os.listdir(folder("save")), "nothing uploaded")
    status, _, body = request("GET", "/ws", source=ATTACKER,
                              headers=[("Origin", "http://evil.example"), ("Upgrade", "websocket"),
                                       ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")])
    check(status == 403, f"/ws from another origin: {status} {body!r}")
    phone_is_served("after the attack")
    websocket(PHONE).close()
    within_memory(server.process, before, "foreign names")
    server.stop()


def unread_replies():
    """Clients that ask for a download, a ZIP of the same file and its preview stream,
    and then read nothing: each is closed once it has read nothing for the stall
    timeout, while the phone downloads the same file whole at full speed."""
    big = 48 * MIB
    server = Server("--stall-timeout", "2000", env=debug_log(), shares=[("films", None)])
    films = server.shares["films"]
    data = os.urandom(MIB) * (big // MIB)
    with open(os.path.join(folder("shares", "films"), "film.bin"), "wb") as f:
        f.write(data)
    phone_is_served("before")
    before = server.process.resident_mib()
    targets = [f"/api/download?shareId={films}&path=film.bin&download=1", f"/api/stream?shareId={films}&path=film.bin",
               f"/api/download-zip?shareId={films}&path=film.bin"]
    readers = []
    for target in targets:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
        sock.bind((ATTACKER, 0))
        sock.connect(("127.0.0.1", PORT))
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode())
        readers.append(sock)
    # Meanwhile the phone reads the whole file as fast as it can.
    status, _, body = request("GET", targets[0], timeout=30)
    check(status == 200 and body == data, f"the phone's download: {status}, {len(body)} bytes")
    phone_is_served("while three replies wait unread")
    closed = server.process.wait_for_log(lambda line: "reads nothing of its reply" in line, 3, 20,
                                         "unread replies closed")
    for sock in readers:
        got = read_to_end(sock, timeout=5)
        check(len(got) < big, f"an unread reply was sent whole: {len(got)} bytes")
        sock.close()
    check(all(ATTACKER in line for line in closed), f"only the attacker's replies: {closed}")
    phone_is_served("after the attack")
    within_memory(server.process, before, "unread replies")
    server.stop()


def resume_by_owner():
    """Another address cannot finish, remove or replace a phone's interrupted upload:
    resuming it without the phone's head signature gets 409, the check and cancel
    routes leave it, an upload of that name from the start takes a free name; then the
    phone resumes and completes it."""
    server = Server()
    data = os.urandom(4 * MIB)
    head_sig = hashlib.sha256(data[:16384]).hexdigest()
    part = os.path.join(folder("save"), "holiday.mp4.vqmz_part")
    query = f"filename=holiday.mp4&size={len(data)}"
    with connect(PHONE) as sock:  # the phone's connection breaks off after 1 MiB
        sock.sendall(f"POST /api/upload?{query}&headSig={head_sig} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                     f"Content-Length: {len(data)}\r\n\r\n".encode() + data[:MIB])
        server.process.wait_for(lambda e: e["event"] == "uploadStarted", 10, "the phone's upload")
    server.process.wait_for(lambda e: e["event"] == "uploadFinished", 10, "the phone's upload breaking off")
    check(os.path.getsize(part) == MIB, f"the partial file holds {os.path.getsize(part)} bytes")
    phone_is_served("before")
    before = server.process.resident_mib()

    tail = b"spliced by a neighbour" * 1000
    attacks = [
        ("check", "GET", f"/api/upload/check?{query}", b"", 200),
        ("resume without a head signature", "POST", f"/api/upload?{query}&offset={MIB}", tail, 409),
        ("resume with another head signature", "POST",
         f"/api/upload?{query}&offset={MIB}&headSig={hashlib.sha256(b'x').hexdigest()}", tail, 409),
        ("cancel", "POST", "/api/upload/cancel?filename=holiday.mp4", b"", 200),
        ("upload from the start", "POST", f"/api/upload?{query}", b"n" * len(data), 200),
    ]
    for what, method, target, body, expected in attacks:
        status, _, reply = request(method, target, source=ATTACKER, body=body, timeout=30)
        check(status == expected, f"{what}: {status} {reply[:120]!r}")
        if what == "check":
            check(json.loads(reply)["status"] == "none", f"the neighbour is offered nothing to resume: {reply!r}")
        with open(part, "rb") as f:
            check(f.read() == data[:MIB], f"{what}: the phone's partial file changed")
    check(open(os.path.join(folder("save"), "holiday_1.mp4"), "rb").read() == b"n" * len(data),
          "the neighbour's own upload took a free name")

    status, _, reply = request("GET", f"/api/upload/check?{query}&headSig={head_sig}")
    check(status == 200 and json.loads(reply) == {"filename": "holiday.mp4", "offset": MIB, "status": "partial"},
          f"the phone's check: {reply!r}")
    status, _, reply = request("POST", f"/api/upload?{query}&offset={MIB}&headSig={head_sig}", body=data[MIB:],
                               timeout=30)
    check(status == 200 and json.loads(reply)["fileName"] == "holiday.mp4", f"the phone's resume: {status} {reply!r}")
    check(open(os.path.join(folder("save"), "holiday.mp4"), "rb").read() == data, "the phone's file arrived whole")
    check(not os.path.exists(part), "no partial file left")
    phone_is_served("after the attack")
    within_memory(server.process, before, "resume by another address")
    server.stop()


def debug_log():
    """The environment of a server that logs what it closes and why."""
    env = dict(os.environ)
    env["QT_LOGGING_RULES"] = "halcyon.web.debug=true"
    return env


CASES = {f.__name__: f for f in (stalled_requests, buffered_bodies, websocket_pongs, password_guesses, foreign_names,
                                 unread_replies, resume_by_owner)}

if __name__ == "__main__":
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(CASES)}}}")
    try:
        CASES[sys.argv[1]]()
    except AssertionError as failure:
        print(f"FAIL {sys.argv[1]}: {failure}", flush=True)
        sys.exit(1)
    print(f"PASS {sys.argv[1]}", flush=True)
