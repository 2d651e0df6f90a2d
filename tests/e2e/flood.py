#!/usr/bin/env python3
"""flood.py - load for the flood tests (tests/e2e/flood_*.sh), run inside the test's namespace.

  flood.py probe URL --seconds S [--every 0.1] [--limit-ms 100] [--pid PID --samples FILE]
      GETs URL on a new connection every `every` seconds for S seconds; with --pid, samples the
      process (resident KiB, threads, descriptors) with each probe into FILE (one JSON per line).
      Prints {"probes", "failed", "over_limit", "max_ms", "p99_ms"}.
  flood.py routers --to IP:PORT --from IP --sources N --connections M [--rate R] [--hold S]
      M connections, R a second, from N source addresses counted up from --from (loopback), at
      most 500 open at once; each writes a BGP OPEN-sized byte string and waits up to `hold`
      seconds for the agent to end it. Prints {"connections", "ended", "still_open", "refused"}.
  flood.py admin --to IP:PORT --rate R --seconds S [--good URLPATH]
      R connections a second to an HTTP server, in turns: headers held open unfinished (a byte a
      second until the server ends them or the run ends), oversized headers, a bad method, a
      malformed request line, and a good GET of URLPATH whose answer time is measured. Prints
      counts per kind and answer status, and the good requests' worst and 99th percentile times.
"""
import argparse
import asyncio
import ipaddress
import json
import os
import sys
import time
import urllib.request


def sample(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else ""
    return {"t": time.time(), "rss_kib": int(fields["VmRSS"]), "threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def probe(a):
    times, failed = [], 0
    out = open(a.samples, "a") if a.samples else None
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        try:
            with urllib.request.urlopen(a.url, timeout=5) as r:
                r.read()
            times.append((time.monotonic() - t0) * 1000)
        except Exception as e:  # any failure counts; the reason goes to standard error
            failed += 1
            print(f"probe failed: {e}", file=sys.stderr)
        if out and a.pid:
            out.write(json.dumps(sample(a.pid)) + "\n")
            out.flush()
        time.sleep(max(0.0, a.every - (time.monotonic() - t0)))
    print(json.dumps({"probes": len(times) + failed, "failed": failed,
                      "over_limit": sum(1 for t in times if t > a.limit_ms),
                      "max_ms": round(max(times, default=0), 1),
                      "p99_ms": round(percentile(times, 0.99), 1)}))


# A BGP OPEN's size of bytes: the agent relays bytes, never parses them.
OPEN_BYTES = b"\xff" * 16 + b"\x00\x1d\x01\x04\xfd\xe9\x00\x09\x0a\xff\x00\x02\x00"


async def one_router(src, host, port, hold, counts, sem):
    async with sem:
        try:
            r, w = await asyncio.wait_for(
                asyncio.open_connection(host, port, local_addr=(src, 0)), 5)
        except Exception:
            counts["refused"] += 1
            return
        try:
            w.write(OPEN_BYTES)
            try:
                await asyncio.wait_for(r.read(65536 * 4), hold)
                counts["ended"] += 1  # end of file or reset: the agent ended it
            except asyncio.TimeoutError:
                counts["still_open"] += 1
            except OSError:
                counts["ended"] += 1
        finally:
            w.close()


async def routers(a):
    host, port = a.to.rsplit(":", 1)
    first = ipaddress.IPv4Address(getattr(a, "from"))
    counts = {"connections": a.connections, "ended": 0, "still_open": 0, "refused": 0}
    sem = asyncio.Semaphore(500)
    tasks = []
    t0 = time.monotonic()
    for i in range(a.connections):
        due = t0 + i / a.rate
        if due > time.monotonic():
            await asyncio.sleep(due - time.monotonic())
        src = str(first + (i % a.sources))
        tasks.append(asyncio.create_task(one_router(src, host, int(port), a.hold, counts, sem)))
    await asyncio.gather(*tasks)
    counts["seconds"] = round(time.monotonic() - t0, 1)
    print(json.dumps(counts))


def status_of(head):
    try:
        return head.split(b"\r\n", 1)[0].split(b" ")[1].decode()
    except IndexError:
        return "none"


async def admin_request(kind, host, port, path, end, stats):
    key = kind
    try:
        t0 = time.monotonic()
        r, w = await asyncio.wait_for(asyncio.open_connection(host, port), 5)
        if kind == "held":
            w.write(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: flood\r\n")
            await w.drain()
            # A byte a second keeps a patient server waiting; the server may end it any time.
            while time.monotonic() < end:
                try:
                    data = await asyncio.wait_for(r.read(4096), 1)
                except asyncio.TimeoutError:
                    w.write(b"X")
                    await w.drain()
                    continue
                key = f"held:ended:{status_of(data) if data else 'eof'}"
                break
            else:
                key = "held:open at end"
        else:
            if kind == "oversized":
                req = b"GET / HTTP/1.1\r\nHost: flood\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n"
            elif kind == "method":
                req = b"BREW /pot HTTP/1.1\r\nHost: flood\r\n\r\n"
            elif kind == "malformed":
                req = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n"
            else:
                req = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: flood\r\nConnection: close\r\n\r\n"
            w.write(req)
            try:
                await w.drain()
            except OSError:
                pass
            head = await asyncio.wait_for(r.read(4096), 10)
            key = f"{kind}:{status_of(head)}"
            if kind == "good":
                stats["good_ms"].append((time.monotonic() - t0) * 1000)
        w.close()
    except Exception as e:
        key = f"{kind}:error {type(e).__name__}"
    stats["counts"][key] = stats["counts"].get(key, 0) + 1


async def admin(a):
    host, port = a.to.rsplit(":", 1)
    kinds = ["held", "oversized", "method", "malformed", "good"]
    stats = {"counts": {}, "good_ms": []}
    t0 = time.monotonic()
    end = t0 + a.seconds
    tasks = []
    n = int(a.rate * a.seconds)
    for i in range(n):
        due = t0 + i / a.rate
        if due > time.monotonic():
            await asyncio.sleep(due - time.monotonic())
        tasks.append(asyncio.create_task(
            admin_request(kinds[i % len(kinds)], host, int(port), a.good, end, stats)))
    await asyncio.gather(*tasks)
    good = stats["good_ms"]
    print(json.dumps({"requests": n, "seconds": round(time.monotonic() - t0, 1),
                      "counts": dict(sorted(stats["counts"].items())),
                      "good_max_ms": round(max(good, default=0), 1),
                      "good_p99_ms": round(percentile(good, 0.99), 1)}))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    pr = sub.add_parser("probe")
    pr.add_argument("url")
    pr.add_argument("--seconds", type=float, required=True)
    pr.add_argument("--every", type=float, default=0.1)
    pr.add_argument("--limit-ms", type=float, default=100)
    pr.add_argument("--pid", type=int)
    pr.add_argument("--samples")
    ro = sub.add_parser("routers")
    ro.add_argument("--to", required=True)
    ro.add_argument("--from", required=True)
    ro.add_argument("--sources", type=int, required=True)
    ro.add_argument("--connections", type=int, required=True)
    ro.add_argument("--rate", type=float, default=1000)
    ro.add_argument("--hold", type=float, default=10)
    ad = sub.add_parser("admin")
    ad.add_argument("--to", required=True)
    ad.add_argument("--rate", type=float, required=True)
    ad.add_argument("--seconds", type=float, required=True)
    ad.add_argument("--good", default="/hc")
    a = p.parse_args()
    if a.cmd == "probe":
        probe(a)
    elif a.cmd == "routers":
        asyncio.run(routers(a))
    else:
        asyncio.run(admin(a))


if __name__ == "__main__":
    main()
