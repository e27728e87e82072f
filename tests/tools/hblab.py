"""Helpers for tests that run several hosts of a netns lab (Python 3 standard library).

A test makes a Lab (its own name, always torn down), starts programs inside its
hosts and reads what they print as JSON lines:

    with Lab("find", 2) as lab:
        a = lab.peer(1, "discover", "--name", "A")
        a.wait_for(lambda e: e["event"] == "started", 5, "A started")

The same file is also the small network tools those tests run inside a host:
    hblab.py listen PORT        print every UDP datagram reaching PORT on any address
    hblab.py sniff IFACE PORT   print every UDP packet to or from PORT on IFACE, both ways,
                                and every ARP request seen there
Each prints {"event": "ready"} first, then one line a datagram:
    {"event": "datagram", "t": ms, "src": ip, "dst": ip, "out": bool, "data": object or null}
("out" only from sniff: the packet left the host), and sniff one line an ARP request:
    {"event": "arp", "t": ms, "sender": ip, "target": ip}

Exit code 77 (registered as SKIP_RETURN_CODE) when the lab cannot be made here:
not root, or netns-lab or nft missing.
"""

import hashlib
import json
import os
import queue
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def skip(reason):
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIP)


def now_ms():
    return int(time.time() * 1000)


def netns_lab_tool():
    for candidate in (os.environ.get("HB_NETNS_LAB"), "/work/shared/tools/netns-lab", shutil.which("netns-lab")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def require_lab(*commands):
    """Skips the test unless labs can be made and the named commands exist."""
    if os.geteuid() != 0:
        skip("network namespaces need root")
    if not netns_lab_tool():
        skip("netns-lab not found (set HB_NETNS_LAB)")
    for command in commands:
        if not shutil.which(command):
            skip(f"{command} not installed")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run_case(cases):
    """Runs the case named on the command line. cases maps a name to (function, the
    commands it needs); a failed check prints FAIL and exits 1, a pass prints PASS."""
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        sys.exit(f"usage: {sys.argv[0]} {{{'|'.join(cases)}}}")
    test, needs = cases[sys.argv[1]]
    require_lab(*needs)
    try:
        test()
    except AssertionError as failure:
        print(f"FAIL {sys.argv[1]}: {failure}", flush=True)
        sys.exit(1)
    print(f"PASS {sys.argv[1]}", flush=True)


# --- files on both sides of a test ----------------------------------------------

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


def same_files(source, copy, what):
    """copy holds exactly the files of source (relative paths and bytes)."""
    check(files_below(copy) == files_below(source), f"{what}: {files_below(copy)} vs {files_below(source)}")
    for rel in files_below(source):
        check(digest(os.path.join(copy, rel)) == digest(os.path.join(source, rel)), f"{what}: {rel} differs")


def hb_peer_path():
    path = os.environ.get("HB_PEER")
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError("HB_PEER must name the built hb-peer")
    return path


class Process:
    """A program inside a lab host whose stdout lines are JSON events."""

    def __init__(self, label, argv, env=None, cwd=None):
        self.label = label
        self.events = []
        self._cond = threading.Condition()
        self._popen = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, bufsize=1, env=env, cwd=cwd)
        self._stderr = []
        self._eof = False
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    @property
    def pid(self):
        return self._popen.pid

    def _read_stdout(self):
        for line in self._popen.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                event = {"event": "unparsed", "line": line.rstrip("\n")}
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        for line in self._popen.stderr:
            with self._cond:
                self._stderr.append(line.rstrip("\n"))
                self._cond.notify_all()

    def snapshot(self):
        with self._cond:
            return list(self.events)

    def select(self, predicate):
        return [e for e in self.snapshot() if predicate(e)]

    def wait_for(self, predicate, timeout, what):
        """The first event (earlier ones included) for which predicate holds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self.events:
                    if predicate(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or self._eof:
                    ended = "" if self._popen.poll() is None else f" (it ended with {self._popen.returncode})"
                    raise AssertionError(f"{self.label}: no {what} within {timeout} s{ended}; events: "
                                         f"{self.events[-12:]}; stderr: {self._stderr[-12:]}")
                self._cond.wait(min(left, 0.2))

    def wait_for_log(self, predicate, count, timeout, what):
        """The first count stderr lines for which predicate holds, once there are that many."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self._stderr if predicate(line)]
                if len(found) >= count:
                    return found[:count]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{self.label}: {len(found)} of {count} {what} within {timeout} s; "
                                         f"stderr: {self._stderr[-12:]}")
                self._cond.wait(min(left, 0.2))

    def send(self, line):
        self._popen.stdin.write(line + "\n")
        self._popen.stdin.flush()

    def signal(self, signum):
        os.kill(self._popen.pid, signum)

    def resident_mib(self):
        """The program's resident memory now, in MiB."""
        with open(f"/proc/{self._popen.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        raise AssertionError(f"{self.label}: no VmRSS")

    def wait_exit(self, timeout, what):
        """The exit code once the program ended by itself."""
        try:
            return self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.label}: {what} did not end within {timeout} s; events: "
                                 f"{self.snapshot()[-12:]}; stderr: {self._stderr[-12:]}") from None

    def stop(self, timeout=5):
        """Ends the program: end of stdin first, then SIGTERM, then SIGKILL."""
        if self._popen.poll() is None:
            try:
                os.kill(self._popen.pid, signal.SIGCONT)
                self._popen.stdin.close()
            except (OSError, ValueError):
                pass
            for signum in (signal.SIGTERM, signal.SIGKILL):
                try:
                    self._popen.wait(timeout)
                    break
                except subprocess.TimeoutExpired:
                    self._popen.send_signal(signum)
            self._popen.wait()
        return self._popen.returncode


# --- a hostile neighbour's connections ------------------------------------------

def raise_file_limit():
    """Room for a thousand connections and more."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))


def is_open(sock):
    """The server has neither closed this connection nor answered on it (yet)."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        sock.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        sock.settimeout(timeout)


def open_count_settles(socks, at_most, timeout=10):
    """How many of socks stay open once the server has dealt with every one."""
    deadline = time.monotonic() + timeout
    while True:
        count = sum(1 for s in socks if is_open(s))
        if count <= at_most or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


def within_memory(process, before, what):
    """The process's resident memory is within 64 MiB of `before` (MiB) again."""
    after = process.resident_mib()
    print(f"{what}: resident memory {before:.0f} MiB before, {after:.0f} MiB after", flush=True)
    check(after - before < 64, f"{what}: resident memory grew from {before:.0f} to {after:.0f} MiB")


def home_env(home):
    """The environment of a program that keeps its settings, keys and state in `home`
    (so two hosts of one lab are two users, each with a registry of its own)."""
    env = dict(os.environ)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    for folder in (env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"]):
        os.makedirs(folder, exist_ok=True)
    return env


class Lab:
    """A private LAN of `count` hosts, removed again whatever happens in the test."""

    def __init__(self, tag, count):
        digits = 8 - len(tag)
        assert 1 <= len(tag) <= 4 and tag.isalnum()
        self.name = f"{tag}{os.getpid() % 10 ** digits}"
        self.count = count
        self.tool = netns_lab_tool()
        self.processes = []

    def __enter__(self):
        # ctest ends a test that runs too long with a signal: still tear down.
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(signum, lambda *_: sys.exit(1))
        subprocess.run([self.tool, "down", self.name], check=False, capture_output=True)
        try:
            subprocess.run([self.tool, "up", self.name, str(self.count)], check=True, capture_output=True)
        except BaseException:
            subprocess.run([self.tool, "down", self.name], check=False, capture_output=True)
            raise
        return self

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            try:
                process.stop()
            except Exception:  # noqa: BLE001 - tearing down must go on
                pass
        subprocess.run([self.tool, "down", self.name], check=False, capture_output=True)
        return False

    def addr(self, i):
        return subprocess.run([self.tool, "addr", self.name, str(i)], check=True, capture_output=True,
                              text=True).stdout.strip()

    def subnet_prefix(self):
        """"10.231.N." of this lab."""
        return self.addr(1).rsplit(".", 1)[0] + "."

    def run(self, i, *argv, input=None, env=None, cwd=None):
        return subprocess.run([self.tool, "exec", self.name, str(i), *argv], input=input, check=True,
                              capture_output=True, text=True, env=env, cwd=cwd)

    def spawn(self, i, label, *argv, env=None, cwd=None):
        process = Process(label, [self.tool, "exec", self.name, str(i), *argv], env=env, cwd=cwd)
        self.processes.append(process)
        return process

    def peer(self, i, command, *args, label=None, env=None):
        return self.spawn(i, label or f"hb-peer {command} on host {i}", hb_peer_path(), command, *args, env=env)

    def listener(self, i, port):
        process = self.spawn(i, f"listener on host {i}", sys.executable, os.path.abspath(__file__), "listen",
                             str(port))
        process.wait_for(lambda e: e["event"] == "ready", 5, "listener ready")
        return process

    def sniffer(self, i, port, iface="eth0"):
        process = self.spawn(i, f"sniffer on host {i}", sys.executable, os.path.abspath(__file__), "sniff", iface,
                             str(port))
        process.wait_for(lambda e: e["event"] == "ready", 5, "sniffer ready")
        return process

    def nft(self, i, ruleset):
        self.run(i, "nft", "-f", "-", input=ruleset)

    def add_addresses(self, i, addresses, iface="eth0"):
        batch = "".join(f"addr add {a}/32 dev {iface}\n" for a in addresses)
        self.run(i, "ip", "-batch", "-", input=batch)


# --- tools run inside a lab host ---------------------------------------------------

IP_PKTINFO = 8
SO_RCVBUFFORCE = 33
ETH_P_ALL = 3
PACKET_OUTGOING = 4


def _emit(**fields):
    print(json.dumps(fields), flush=True)


def _parse(payload):
    try:
        value = json.loads(payload)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _listen(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)  # a whole sweep arrives at once
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(("0.0.0.0", port))
    _emit(event="ready")
    while True:
        data, ancillary, _flags, (src, _sport) = sock.recvmsg(65535, socket.CMSG_SPACE(12))
        dst = None
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dst = socket.inet_ntoa(value[8:12])  # in_pktinfo.ipi_addr: the header's destination
        _emit(event="datagram", t=now_ms(), src=src, dst=dst, data=_parse(data))


def _sniff(iface, port):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
    sock.bind((iface, 0))
    _emit(event="ready")
    while True:
        frame, (_ifname, _proto, pkttype, *_rest) = sock.recvfrom(65535)
        if frame[12:14] == b"\x08\x06" and len(frame) >= 14 + 28 and frame[20:22] == b"\x00\x01":
            _emit(event="arp", t=now_ms(), sender=socket.inet_ntoa(frame[28:32]),
                  target=socket.inet_ntoa(frame[38:42]))
            continue
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < header + 8:
            continue
        sport, dport = struct.unpack("!HH", ip[header:header + 4])
        if port not in (sport, dport):
            continue
        _emit(event="datagram", t=now_ms(), src=socket.inet_ntoa(ip[12:16]), dst=socket.inet_ntoa(ip[16:20]),
              out=pkttype == PACKET_OUTGOING, data=_parse(ip[header + 8:]))


def _exit_at_end_of_stdin():
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threading.Thread(target=_exit_at_end_of_stdin, daemon=True).start()
    try:
        if sys.argv[1:2] == ["listen"]:
            _listen(int(sys.argv[2]))
        elif sys.argv[1:2] == ["sniff"]:
            _sniff(sys.argv[2], int(sys.argv[3]))
        else:
            sys.exit(__doc__)
    except (KeyboardInterrupt, BrokenPipeError):
        pass
