#!/usr/bin/env python3
"""wan_echo.py - routers for an echoing cloud across a long link: each session writes a
pseudo-random byte stream at a steady rate until told to stop, and checks that every byte comes
back once and in order.

  wan_echo.py --connect 10.255.0.1:179 [--bind 10.255.0.100] --sessions 5 --rate 65536
              --stop-file PATH [--flowing-bytes 262144] [--max-seconds 600] [--drain-seconds 60]
  wan_echo.py --serve 127.0.0.1:7007     (the echo server, for a plain relay to lead to)

Each session writes RATE bytes a second (in pieces of RATE/8 every 1/8 s; a write the link holds
up is not made up for later) until PATH exists or --max-seconds have passed, then waits up to
--drain-seconds for the rest of its bytes to come back. Once every session has had
--flowing-bytes back it prints "flowing" (for the caller's wait). At the end it prints one JSON
line per session and then a summary line:

  {"session": 0, "result": "exact", "sent": N, "got": N, "ended": false, "error": ""}
  {"sessions": 5, "exact": 5, "corrupt": 0, "short": 0, "ended": 0, "seconds": 71.2}

exact: all bytes back, in order, nothing more. corrupt: a byte differs from what was sent at its
place (lost, repeated, reordered or foreign bytes), or more came back than was sent. short: fewer
came back; "ended" tells whether the connection ended early (closed, reset, refused: the session
was killed) rather than the drain time running out. Exit status 1 unless every session is exact.
"""
import argparse
import hashlib
import json
import os
import select
import socket
import sys
import threading
import time

BLOCK = 4096


class Stream:
    """The bytes of one session: block j is SHAKE-128 of (seed, session, j), so writer and reader
    produce them independently and nothing is kept."""

    def __init__(self, seed, index):
        self.key = b"%d/%d/" % (seed, index)
        self.cache = (-1, b"")

    def block(self, j):
        if self.cache[0] != j:
            self.cache = (j, hashlib.shake_128(self.key + b"%d" % j).digest(BLOCK))
        return self.cache[1]

    def at(self, off, n):
        out = bytearray()
        while n > 0:
            j, k = divmod(off, BLOCK)
            piece = self.block(j)[k:k + n]
            out += piece
            off += len(piece)
            n -= len(piece)
        return bytes(out)


class Session:
    def __init__(self, index, args):
        self.index = index
        self.args = args
        self.sent = 0
        self.got = 0
        self.corrupt = False
        self.ended = False
        self.error = ""
        self.write_done = threading.Event()
        self.lock = threading.Lock()

    def end(self, err):
        with self.lock:
            if not self.ended:
                self.ended = True
                self.error = err

    def writer(self, sock, stop):
        stream = Stream(self.args.seed, self.index)
        piece = max(1, self.args.rate // 8)
        tick = time.monotonic()
        try:
            while not stop.is_set():
                data = stream.at(self.sent, piece)
                # Counted before the write: its first bytes may come back before sendall returns.
                with self.lock:
                    self.sent += len(data)
                sock.sendall(data)
                tick = max(tick + 0.125, time.monotonic() - 0.125)
                stop.wait(max(0.0, tick - time.monotonic()))
        except OSError as e:
            self.end("write: %s" % e)
        finally:
            self.write_done.set()

    def reader(self, sock, drain_deadline):
        stream = Stream(self.args.seed, self.index)
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        while True:
            with self.lock:
                if self.write_done.is_set() and self.got >= self.sent:
                    return
            limit = drain_deadline[0]
            if limit is not None and time.monotonic() >= limit:
                return
            try:
                if not poller.poll(250):
                    continue
                b = sock.recv(1 << 16)
            except OSError as e:
                self.end("read: %s" % e)
                return
            if not b:
                self.end("closed by the far end")
                return
            with self.lock:
                if self.got + len(b) > self.sent or stream.at(self.got, len(b)) != b:
                    self.corrupt = True
                self.got += len(b)
            if self.corrupt:
                return

    def result(self):
        if self.corrupt:
            return "corrupt"
        return "exact" if self.got == self.sent and not self.ended else "short"


def serve(addr):
    """Echoes every connection to addr, one thread each: what comes in goes back out; a write
    the peer holds up holds up the reading too (the sender feels it), never the other sessions."""
    lsock = socket.create_server(addr, reuse_port=False)
    print("listening", flush=True)

    def echo(conn):
        with conn:
            try:
                while True:
                    b = conn.recv(1 << 16)
                    if not b:
                        conn.shutdown(socket.SHUT_WR)
                        return
                    conn.sendall(b)
            except OSError:
                return

    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=echo, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serve", metavar="HOST:PORT",
                   help="be the echo server on HOST:PORT instead (runs until stopped)")
    p.add_argument("--connect")
    p.add_argument("--bind", default="")
    p.add_argument("--sessions", type=int, default=5)
    p.add_argument("--rate", type=int, default=65536)
    p.add_argument("--stop-file")
    p.add_argument("--flowing-bytes", type=int, default=262144)
    p.add_argument("--max-seconds", type=float, default=600)
    p.add_argument("--drain-seconds", type=float, default=60)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    if args.serve:
        host, port = args.serve.rsplit(":", 1)
        serve((host.strip("[]"), int(port)))
    if not args.connect or not args.stop_file:
        p.error("--connect and --stop-file are required (or --serve)")
    host, port = args.connect.rsplit(":", 1)
    addr = (host.strip("[]"), int(port))
    start = time.monotonic()
    stop = threading.Event()
    drain_deadline = [None]
    sessions = [Session(i, args) for i in range(args.sessions)]
    threads = []
    for s in sessions:
        try:
            sock = socket.create_connection(addr, timeout=10,
                                            source_address=(args.bind, 0) if args.bind else None)
        except OSError as e:
            s.end("connect: %s" % e)
            s.write_done.set()
            continue
        # Writes wait as long as the link makes them; reads poll, to see the drain deadline.
        sock.settimeout(None)
        for fn, a in ((s.writer, (sock, stop)), (s.reader, (sock, drain_deadline))):
            t = threading.Thread(target=fn, args=a, daemon=True)
            t.start()
            threads.append(t)
        s.sock = sock

    said_flowing = False
    while True:
        now = time.monotonic()
        if not said_flowing and all(s.got >= args.flowing_bytes or s.ended for s in sessions):
            print("flowing", flush=True)
            said_flowing = True
        if os.path.exists(args.stop_file) or now - start >= args.max_seconds:
            break
        time.sleep(0.1)
    stop.set()
    drain_deadline[0] = time.monotonic() + args.drain_seconds
    for t in threads:
        t.join(max(0.0, drain_deadline[0] + 2 - time.monotonic()))
    for s in sessions:
        if hasattr(s, "sock"):
            s.sock.close()

    counts = {"exact": 0, "corrupt": 0, "short": 0}
    for s in sessions:
        r = s.result()
        counts[r] += 1
        print(json.dumps({"session": s.index, "result": r, "sent": s.sent, "got": s.got,
                          "ended": s.ended, "error": s.error}), flush=True)
    summary = {"sessions": args.sessions, **counts, "ended": sum(s.ended for s in sessions),
               "seconds": round(time.monotonic() - start, 1)}
    print(json.dumps(summary), flush=True)
    return 0 if counts["exact"] == args.sessions else 1


if __name__ == "__main__":
    sys.exit(main())
