#!/usr/bin/env python3
"""h2_windows.py - what HTTP/2 flow control let the cloud send, from a capture of a plaintext
data connection taken at the agent's end (scripts/wan_rate.sh with RATE_PCAP=FILE).

  h2_windows.py PCAP AGENT_IP [--all]

Takes the gRPC connection that carried the most frames and prints, for each WINDOW_UPDATE the
agent sent (and the SETTINGS of both sides), the time since the capture began, the DATA bytes
received on the connection so far, and what the cloud may still send when the update arrives:
on the connection ("conn credit", 65535 plus the agent's connection updates, minus what it
received) and on the update's stream ("stream credit", the agent's SETTINGS_INITIAL_WINDOW_SIZE
plus the stream's updates, minus what it received). At the end: the mean DATA bytes received per
update interval. With --all, every frame of the connection.

Only IPv4 over Ethernet, one capture file, no TCP loss in the captured direction needed
(retransmissions of data already seen are skipped)."""
import collections
import struct
import sys

FRAME = {0: "DATA", 1: "HEADERS", 3: "RST_STREAM", 4: "SETTINGS", 6: "PING", 7: "GOAWAY",
         8: "WINDOW_UPDATE"}
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def segments(path):
    with open(path, "rb") as f:
        head = f.read(24)
        nano = struct.unpack("<I", head[:4])[0] == 0xA1B23C4D
        if struct.unpack("<I", head[20:24])[0] != 1:
            sys.exit("want an Ethernet capture (tcpdump -i IFACE)")
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            sec, frac, incl, _ = struct.unpack("<IIII", rec)
            frame = f.read(incl)
            ip = frame[14:]
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            tcp = ip[ihl:struct.unpack(">H", ip[2:4])[0]]
            sport, dport, seq = struct.unpack(">HHI", tcp[:8])
            yield (sec + frac / (1e9 if nano else 1e6),
                   (".".join(map(str, ip[12:16])), sport, ".".join(map(str, ip[16:20])), dport),
                   seq, tcp[13], tcp[(tcp[12] >> 4) * 4:])


def frames(path):
    """Per direction (src, sport, dst, dport): [(time, type, flags, stream, length, payload)]."""
    flows = {}
    t0 = None
    for t, key, seq, flags, pay in segments(path):
        t0 = t if t0 is None else t0
        fl = flows.setdefault(key, {"next": None, "buf": b"", "frames": []})
        if flags & 2:  # SYN
            fl["next"] = (seq + 1) & 0xFFFFFFFF
            continue
        if not pay or fl["next"] is None:
            continue
        if seq != fl["next"]:
            if (seq - fl["next"]) & 0x80000000:
                continue  # a retransmission of what was seen
            sys.exit("bytes missing from the capture in %s" % (key,))
        fl["next"] = (seq + len(pay)) & 0xFFFFFFFF
        buf = fl["buf"] + pay
        if buf.startswith(PREFACE):
            buf = buf[len(PREFACE):]
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            fl["frames"].append((t - t0, buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF,
                                 n, buf[9:9 + n]))
            buf = buf[9 + n:]
        fl["buf"] = buf
    return flows


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    agent, every = sys.argv[2], "--all" in sys.argv[3:]
    flows = frames(sys.argv[1])
    down = max((k for k in flows if k[2] == agent), key=lambda k: len(flows[k]["frames"]))
    up = (down[2], down[3], down[0], down[1])
    events = sorted([(f[0], "cloud", f) for f in flows[down]["frames"]] +
                    [(f[0], "agent", f) for f in flows.get(up, {"frames": []})["frames"]],
                    key=lambda e: e[0])
    got, got_stream = 0, collections.Counter()
    conn_granted, stream_granted = 65535, collections.Counter()
    stream_window = 65535
    updates = []
    for t, who, (_, kind, flags, sid, n, body) in events:
        if who == "cloud" and kind == 0:
            got += n
            got_stream[sid] += n
            if not every:
                continue
        note = ""
        if kind == 8:
            inc = int.from_bytes(body[:4], "big") & 0x7FFFFFFF
            note = "+%d" % inc
            if who == "agent":
                if sid == 0:
                    conn_granted += inc
                    updates.append((t, got))
                else:
                    stream_granted[sid] += inc
        elif kind == 4 and not flags & 1:
            pairs = [(int.from_bytes(body[i:i + 2], "big"), int.from_bytes(body[i + 2:i + 6], "big"))
                     for i in range(0, len(body), 6)]
            note = " ".join("%d=%d" % p for p in pairs)
            if who == "agent":
                stream_window = dict(pairs).get(4, stream_window)
        elif kind == 0:
            note = "%d bytes" % n
        elif kind not in (1, 4, 6, 8) and not every:
            continue
        line = "%8.3f %-5s %-13s stream %-3d %-28s received %10d  conn credit %9d" % (
            t, who, FRAME.get(kind, kind), sid, note, got, conn_granted - got)
        if sid:
            line += "  stream credit %9d" % (stream_window + stream_granted[sid] - got_stream[sid])
        print(line)
    if len(updates) > 2:
        (t0, b0), (t1, b1) = updates[1], updates[-1]
        print("connection updates: %d, every %.1f ms, %.0f bytes received between two (%.2f MB/s)" % (
            len(updates) - 2, 1000 * (t1 - t0) / (len(updates) - 2), (b1 - b0) / (len(updates) - 2),
            (b1 - b0) / (t1 - t0) / 1e6))


if __name__ == "__main__":
    main()
