"""A peer of the Halcyonbridge protocol scripted frame by frame (Python 3 standard library).

For tests that need what a well-behaved program never sends: plain frames to a
receiver that wants them sealed, frames sealed with another phrase, headers that do
not match the request, more data than announced, a connection dropped mid-file.

    peer = Peer("127.0.0.1", 45455)
    peer.send_json(TRANSFER_REQUEST, manifest([("a.txt", data)]))
    kind, reply = peer.expect_json(TRANSFER_RESPONSE)

Frames: big-endian magic "VQMZ", signed type byte, unsigned 32-bit length, payload.
Sealed frames (type 0x50) carry nonce (16) | HMAC-SHA256 tag (32) | the inner type
byte and payload XORed with a SHA-256 keystream, keyed by SHA-256(phrase + label).
"""

import hashlib
import hmac
import json
import os
import socket
import struct
import time

MAGIC = 0x56514D5A
HEADER = struct.Struct(">IbI")

TRANSFER_REQUEST = 0x01
TRANSFER_RESPONSE = 0x02
FILE_HEADER = 0x03
FILE_DATA = 0x04
FILE_END = 0x05
TRANSFER_COMPLETE = 0x06
CANCEL = 0x07
RESUME_INFO = 0x08
PING_REPLY = 0x0D
PING = 0x0E
QUICK_NOTE = 0x30
ENCRYPTED_FRAME = 0x50

KEY_LABEL = b"HB-LINK-KEY-1"
FALLBACK_PHRASE = "Halcyonbridge-LAN-link-v1"
CHUNK = 262144


def frame(kind, payload=b""):
    return HEADER.pack(MAGIC, kind if kind < 0x80 else kind - 0x100, len(payload)) + payload


def compact(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode()


def link_key(phrase):
    return hashlib.sha256((phrase or FALLBACK_PHRASE).encode() + KEY_LABEL).digest()


def _keystream_xor(key, nonce, data):
    out = bytearray(data)
    for block in range(0, (len(data) + 31) // 32):
        stream = hashlib.sha256(key + nonce + struct.pack("<I", block)).digest()
        for i in range(block * 32, min(len(data), block * 32 + 32)):
            out[i] ^= stream[i - block * 32]
    return bytes(out)


def seal(phrase, kind, payload=b""):
    key = link_key(phrase)
    nonce = os.urandom(16)
    ciphertext = _keystream_xor(key, nonce, bytes([kind & 0xFF]) + payload)
    tag = hmac.new(key, nonce + ciphertext, hashlib.sha256).digest()
    return nonce + tag + ciphertext


def unseal(phrase, envelope):
    """(type, payload), or None when the envelope does not open with phrase."""
    if len(envelope) < 49:
        return None
    key = link_key(phrase)
    nonce, tag, ciphertext = envelope[:16], envelope[16:48], envelope[48:]
    if not hmac.compare_digest(tag, hmac.new(key, nonce + ciphertext, hashlib.sha256).digest()):
        return None
    plain = _keystream_xor(key, nonce, ciphertext)
    return plain[0], plain[1:]


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def quick_sig(data):
    """The quick signature of a file with these bytes."""
    head = str(len(data)).encode() + b":"
    body = data if len(data) <= 32768 else data[:16384] + data[-16384:]
    return sha256_hex(head + body)


def manifest(files, sender_id="scripted-peer", sender_name="Scripted", **extra):
    """A TransferRequest payload for [(relative path, bytes)]; extra adds keys such as
    targetShareId, targetSubPath, password."""
    result = {
        "senderId": sender_id,
        "senderName": sender_name,
        "totalFiles": len(files),
        "totalBytes": sum(len(data) for _, data in files),
        "files": [{"path": path, "size": len(data)} for path, data in files],
    }
    result.update(extra)
    return result


class Closed(Exception):
    """The other side closed the connection."""


class Peer:
    """One TCP connection. With phrase set, frames are sealed unless told otherwise;
    frames read are opened with it (or the fallback phrase)."""

    def __init__(self, host, port, phrase=None, byte_by_byte=False, timeout=10, source="127.0.0.1"):
        self.phrase = phrase
        self.byte_by_byte = byte_by_byte
        self.sock = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._buffer = b""

    def close(self):
        self.sock.close()

    def leave(self, timeout=10):
        """Closes this side and waits until the other side has closed too: it has seen
        the connection end by then."""
        self.sock.shutdown(socket.SHUT_WR)
        check_closed = self.closed_by_peer(timeout)
        self.sock.close()
        return check_closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- sending ----

    def send_raw(self, data):
        # Byte by byte for control frames only: file data would take minutes.
        if not self.byte_by_byte or len(data) > 4096:
            self.sock.sendall(data)
            return
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])
            time.sleep(0.0005)

    def send(self, kind, payload=b"", sealed=None):
        if sealed is None:
            sealed = self.phrase is not None
        if sealed:
            self.send_raw(frame(ENCRYPTED_FRAME, seal(self.phrase, kind, payload)))
        else:
            self.send_raw(frame(kind, payload))

    def send_json(self, kind, obj, sealed=None):
        self.send(kind, compact(obj), sealed)

    def send_file(self, index, data, offset=0, digest=None, sealed=None):
        """FileData from offset in chunks, then FileEnd (digest: the whole file's by
        default)."""
        for start in range(offset, len(data), CHUNK):
            self.send(FILE_DATA, data[start:start + CHUNK], sealed)
        self.send_json(FILE_END, {"index": index, "sha256": sha256_hex(data) if digest is None else digest,
                                  "size": len(data)}, sealed)

    def header(self, index, path, data, quick=True, size=None, sealed=None):
        self.send_json(FILE_HEADER, {"path": path, "size": len(data) if size is None else size, "index": index,
                                     "quickSig": quick_sig(data) if quick else ""}, sealed)

    # ---- receiving ----

    def recv(self, timeout=10):
        """(type, payload, sealed) of the next frame; raises Closed at the end."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self._buffer) >= HEADER.size:
                magic, kind, length = HEADER.unpack_from(self._buffer)
                if magic != MAGIC:
                    raise AssertionError(f"bad magic {magic:#x}")
                if len(self._buffer) >= HEADER.size + length:
                    payload = self._buffer[HEADER.size:HEADER.size + length]
                    self._buffer = self._buffer[HEADER.size + length:]
                    kind &= 0xFF
                    if kind == ENCRYPTED_FRAME:
                        opened = unseal(self.phrase, payload)
                        if opened is None:
                            raise AssertionError("a sealed frame that does not open")
                        return opened[0], opened[1], True
                    return kind, payload, False
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                raise Closed()
            self._buffer += data

    def expect(self, kind, timeout=10):
        got, payload, sealed = self.recv(timeout)
        if got != kind:
            raise AssertionError(f"expected frame {kind:#x}, got {got:#x} {payload[:200]!r}")
        return payload, sealed

    def expect_json(self, kind, timeout=10):
        payload, sealed = self.expect(kind, timeout)
        return json.loads(payload), sealed

    def closed_by_peer(self, timeout=10):
        """True once the other side closed (frames still unread count as a failure)."""
        try:
            kind, payload, _ = self.recv(timeout)
        except Closed:
            return True
        raise AssertionError(f"expected the connection to close, got frame {kind:#x} {payload[:200]!r}")
