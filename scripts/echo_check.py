#!/usr/bin/env python3
"""echo_check.py - routers for an echoing cloud: each session writes a pseudo-random byte stream
through the agent and reads it back; every byte must come back once and in order.

  echo_check.py --connect 127.0.0.1:1790 --sessions 8 --bytes 8388608 [--seed N] [--timeout S]

Prints one JSON object: sessions, bytes each, how many came back exact, short (the connection
ended or the time ran out first) or corrupt, and the seconds taken. Exit status 1 unless every
session came back exact. Writes come in random sizes up to 200000 bytes; the reader runs beside
the writer, so the agent relays both ways at once.
"""
import argparse
import json
import random
import socket
import sys
import threading
import time


def session(addr, index, nbytes, seed, deadline, out):
    data = random.Random(seed * 1000003 + index).randbytes(nbytes)
    got = 0
    corrupt = False
    try:
        sock = socket.create_connection(addr, timeout=max(1.0, deadline - time.monotonic()))
    except OSError as e:
        out[index] = {"result": "short", "error": str(e)}
        return

    def reader():
        nonlocal got, corrupt
        while got < nbytes and time.monotonic() < deadline:
            try:
                sock.settimeout(max(0.1, deadline - time.monotonic()))
                b = sock.recv(1 << 17)
            except OSError:
                return
            if not b:
                return
            if data[got:got + len(b)] != b:
                corrupt = True
            got += len(b)

    t = threading.Thread(target=reader)
    t.start()
    rng = random.Random(seed + index)
    off = 0
    try:
        while off < nbytes:
            n = rng.randint(1, 200000)
            sock.sendall(data[off:off + n])
            off += n
    except OSError:
        pass
    t.join(max(0.0, deadline - time.monotonic()) + 1)
    sock.close()
    out[index] = {"result": "corrupt" if corrupt else ("exact" if got == nbytes else "short"),
                  "got": got}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--connect", required=True)
    p.add_argument("--sessions", type=int, default=8)
    p.add_argument("--bytes", type=int, default=8 << 20)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--timeout", type=float, default=120)
    a = p.parse_args()
    host, port = a.connect.rsplit(":", 1)
    addr = (host.strip("[]"), int(port))
    start = time.monotonic()
    deadline = start + a.timeout
    out = [None] * a.sessions
    threads = [threading.Thread(target=session, args=(addr, i, a.bytes, a.seed, deadline, out))
               for i in range(a.sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results = [o["result"] if o else "short" for o in out]
    report = {"sessions": a.sessions, "bytes": a.bytes,
              "exact": results.count("exact"), "short": results.count("short"),
              "corrupt": results.count("corrupt"),
              "seconds": round(time.monotonic() - start, 2)}
    print(json.dumps(report))
    return 0 if report["exact"] == a.sessions else 1


if __name__ == "__main__":
    sys.exit(main())
