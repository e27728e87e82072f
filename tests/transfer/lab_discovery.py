#!/usr/bin/env python3
"""Discovery between the hosts of a netns lab, driven through hb-peer.

    lab_discovery.py CASE      (CASE: one of the functions listed in CASES)

Each case makes a lab of its own and always removes it. Needs root; skips (77)
otherwise. HB_PEER names the hb-peer program.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import hblab  # noqa: E402
from hblab import check  # noqa: E402

UDP_PORT = 45454
HEARTBEAT_MS = 2000


def started(process, name):
    return process.wait_for(lambda e: e["event"] == "started", 10, f"{name} started")


def discovered(process, device_id, timeout=10, event="deviceDiscovered"):
    return process.wait_for(lambda e: e["event"] == event and e["device"]["id"] == device_id, timeout,
                            f"{event} of {device_id}")


def heartbeats_from(datagrams, ip, reply):
    return [d for d in datagrams if d["event"] == "datagram" and d["src"] == ip and d["data"]
            and d["data"].get("action") == "heartbeat"
            and bool(d["data"].get("isReply")) == reply]


def find_each_other():
    """Two hosts list each other within one heartbeat period of the later start, and
    every heartbeat round draws exactly one unicast reply, which draws none."""
    with hblab.Lab("find", 2) as lab:
        ip_a, ip_b = lab.addr(1), lab.addr(2)
        wire = lab.sniffer(1, UDP_PORT)
        a = lab.peer(1, "discover", "--name", "A")
        dev_a = started(a, "A")["device"]
        b = lab.peer(2, "discover", "--name", "B")
        start_b = started(b, "B")
        dev_b = start_b["device"]

        found_b = discovered(a, dev_b["id"])
        found_a = discovered(b, dev_a["id"])
        for found, who in ((found_b, "A found B"), (found_a, "B found A")):
            check(found["t"] - start_b["t"] <= HEARTBEAT_MS, f"{who} {found['t'] - start_b['t']} ms after B started")
        check(found_b["device"]["ip"] == ip_b and found_a["device"]["ip"] == ip_a, "peers listed at their addresses")

        time.sleep(4 * HEARTBEAT_MS / 1000 + 0.5)  # several heartbeat rounds of the real interval
        packets = wire.snapshot()
        rounds_checked = 0
        for sender, sender_ip, replier_ip, outgoing in (("A", ip_a, ip_b, True), ("B", ip_b, ip_a, False)):
            # A round is the set of copies (group, broadcasts, unicast) carrying one stamp.
            sent = [p for p in heartbeats_from(packets, sender_ip, False) if p["out"] == outgoing]
            round_times = sorted({p["data"]["lastSeen"]: p["t"] for p in reversed(sent)}.values())
            replies = [p for p in heartbeats_from(packets, replier_ip, True) if p["out"] != outgoing]
            check(all(p["dst"] == sender_ip for p in replies), f"replies to {sender} are unicast")
            # Rounds heard by the other host, the last one excepted (its reply may still be on the way).
            for begin, end in zip(round_times, round_times[1:]):
                if begin <= start_b["t"] + 50:
                    continue
                answers = [p for p in replies if begin <= p["t"] < end]
                check(len(answers) == 1, f"{sender}'s heartbeat round at {begin} drew {len(answers)} replies")
                rounds_checked += 1
        check(rounds_checked >= 4, f"only {rounds_checked} heartbeat rounds seen")


def rename():
    """A new name reaches the peer as deviceUpdated; setting the same name sends nothing."""
    with hblab.Lab("ren", 3) as lab:
        ip_a = lab.addr(1)
        watch = lab.listener(3, UDP_PORT)
        # A sends nothing on its own for a minute, so every datagram of A after the
        # renames comes from them.
        a = lab.peer(1, "discover", "--name", "Alpha", "--heartbeat-ms", "60000")
        dev_a = started(a, "A")["device"]
        b = lab.peer(2, "discover", "--name", "Bravo")
        dev_b = started(b, "B")["device"]
        discovered(b, dev_a["id"])
        discovered(a, dev_b["id"])

        before = hblab.now_ms()
        a.send("rename Alpha")
        a.send("rename Charlie")
        updated = discovered(b, dev_a["id"], event="deviceUpdated")
        check(updated["device"]["name"] == "Charlie", f"B saw the name {updated['device']['name']}")
        check(not b.select(lambda e: e["event"] == "deviceLost"), "B kept A")

        watch.wait_for(lambda e: e["event"] == "datagram" and e["src"] == ip_a and e["t"] >= before
                       and (e["data"] or {}).get("name") == "Charlie", 5, "A's renamed heartbeat at host 3")
        after = [d for d in heartbeats_from(watch.snapshot(), ip_a, False) if d["t"] >= before]
        names = [d["data"]["name"] for d in after]
        # Datagrams of one socket keep their order: a heartbeat for the unchanged name
        # would arrive first.
        check(names and set(names) == {"Charlie"}, f"A sent {names} after the renames")


def lost_when_stopped():
    """A host that stops answering (SIGSTOP) is dropped after more than 6 s of silence
    and within 9 s."""
    with hblab.Lab("lost", 3) as lab:
        ip_b = lab.addr(2)
        watch = lab.listener(3, UDP_PORT)
        a = lab.peer(1, "discover", "--name", "A")
        started(a, "A")
        b = lab.peer(2, "discover", "--name", "B")
        dev_b = started(b, "B")["device"]
        discovered(a, dev_b["id"])

        mark = hblab.now_ms()
        watch.wait_for(lambda e: e["event"] == "datagram" and e["src"] == ip_b and e["t"] > mark, 5,
                       "a fresh heartbeat of B")
        b.signal(signal.SIGSTOP)
        # A datagram B sent just before the signal may still reach host 3 a little later.
        stopped_at = hblab.now_ms() + 250
        lost = a.wait_for(lambda e: e["event"] == "deviceLost" and e["deviceId"] == dev_b["id"], 15,
                          "deviceLost of the stopped host")
        last = max(d["t"] for d in watch.snapshot() if d["event"] == "datagram" and d["src"] == ip_b)
        check(last <= stopped_at, "B sent nothing once stopped")
        silence = lost["t"] - last
        # The check runs every 3 s and wants more than 6 s of silence; 0.5 s for scheduling.
        check(6000 < silence <= 9500, f"B lost after {silence} ms of silence")


def goodbye():
    """A stopping service's goodbye removes it from the peer's table at once."""
    with hblab.Lab("bye", 2) as lab:
        # A would keep a silent peer for ten minutes: only the goodbye can remove B.
        a = lab.peer(1, "discover", "--name", "A", "--offline-ms", "600000")
        started(a, "A")
        b = lab.peer(2, "discover", "--name", "B")
        dev_b = started(b, "B")["device"]
        discovered(a, dev_b["id"])
        b.send("stop")
        b.wait_for(lambda e: e["event"] == "stopped", 5, "B stopped")
        a.wait_for(lambda e: e["event"] == "deviceLost" and e["deviceId"] == dev_b["id"], 5, "deviceLost of B")
        time.sleep(0.5)  # the goodbye's other copies arrive meanwhile
        losses = a.select(lambda e: e["event"] == "deviceLost")
        check(len(losses) == 1, f"A reported {len(losses)} losses")


def sweep_finds_filtered_host():
    """A host whose multicast and broadcast are filtered both ways is found by the
    /24 sweep, and one sweep sends a heartbeat to each of the 253 other addresses,
    also when most of them hold nobody (those wait for ARP answers that never come).
    Host 3 holds the top addresses of the subnet and counts the datagrams for them and
    the ARP requests for the empty rest."""
    with hblab.Lab("swp", 3) as lab:
        ip_a, ip_b, ip_c = lab.addr(1), lab.addr(2), lab.addr(3)
        prefix = lab.subnet_prefix()
        targets = {f"{prefix}{n}" for n in range(1, 255)} - {ip_a}
        held = {f"{prefix}{n}" for n in range(215, 255)} | {ip_c}
        empty = targets - held - {ip_b}
        lab.add_addresses(3, sorted(held - {ip_c}))
        lab.nft(2, f"""
table inet hbblock {{
  chain in {{ type filter hook input priority 0; meta pkttype {{ broadcast, multicast }} drop; }}
  chain out {{ type filter hook output priority 0; ip daddr {{ 224.0.0.0/4, 255.255.255.255, {prefix}255 }} drop; }}
}}
""")
        count = lab.listener(3, UDP_PORT)
        wire = lab.sniffer(3, UDP_PORT)
        # B first: its own sweep is over before A exists, so only A's sweep can join them.
        b = lab.peer(2, "discover", "--name", "B")
        dev_b = started(b, "B")["device"]
        a = lab.peer(1, "discover", "--name", "A")
        dev_a = started(a, "A")["device"]

        check(discovered(a, dev_b["id"])["device"]["ip"] == ip_b, "A lists B at its address")
        discovered(b, dev_a["id"])  # B heard only A's unicast: the sweep's datagram for it

        def received():
            return [d["dst"] for d in heartbeats_from(count.snapshot(), ip_a, False) if d["dst"] in targets]

        def asked():
            return {e["target"] for e in wire.snapshot() if e["event"] == "arp" and e["sender"] == ip_a}

        deadline = time.monotonic() + 5
        while (set(received()) != held or not empty <= asked()) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1)  # a second sweep, were there one, would have arrived by now
        got = sorted(received())
        check(got == sorted(held), f"host 3 got {len(got)} sweep datagrams for {len(set(got))} of its "
                                   f"{len(held)} addresses")
        missing = sorted(empty - asked(), key=lambda ip: int(ip.rsplit(".", 1)[1]))
        check(not missing, f"no datagram was sent to the {len(missing)} empty addresses {missing[:5]}...")
        check(len(held) + len(empty) + 1 == 253, "a sweep covers 253 addresses")


def add_peer_by_ping():
    """With UDP discovery filtered on a host, addPeer still finds it by the TCP ping."""
    with hblab.Lab("png", 2) as lab:
        ip_a, ip_b = lab.addr(1), lab.addr(2)
        lab.nft(2, f"""
table inet hbblock {{
  chain in {{ type filter hook input priority 0; udp dport {UDP_PORT} drop; }}
  chain out {{ type filter hook output priority 0; udp dport {UDP_PORT} drop; }}
}}
""")
        b = lab.peer(2, "discover", "--name", "B")
        dev_b = started(b, "B")["device"]
        a = lab.peer(1, "discover", "--name", "A", "--add-peer", ip_b)
        dev_a = started(a, "A")["device"]

        found = discovered(a, dev_b["id"])
        check(found["device"]["ip"] == ip_b and found["device"]["name"] == "B", f"A found {found['device']}")
        pinged = b.wait_for(lambda e: e["event"] == "pingDeviceDiscovered", 5, "B's ping report")
        check(pinged["device"]["id"] == dev_a["id"] and pinged["device"]["ip"] == ip_a,
              f"B was pinged by {pinged['device']}")
        check(not b.select(lambda e: e["event"] == "deviceDiscovered"), "no datagram reached B")


# case: (test, commands it needs besides netns-lab)
CASES = {
    "find": (find_each_other, ()),
    "rename": (rename, ()),
    "lost": (lost_when_stopped, ()),
    "goodbye": (goodbye, ()),
    "sweep": (sweep_finds_filtered_host, ("nft",)),
    "addpeer": (add_peer_by_ping, ("nft",)),
}

if __name__ == "__main__":
    hblab.run_case(CASES)
