#!/usr/bin/env python3
"""SYN-to-key times of the MD5 set-up benchmark.

Pairs each session's connect time (the router's first SYN, from `peerway-bench setup --each`) with
the first TCP_MD5SIG setsockopt that installs a key for that router's address after it, as traced
by `strace -ttt -xx -e trace=setsockopt` on the agent. Prints one JSON object: p50/p99/max in
milliseconds and how many sessions had no key installed after their SYN (the key was already
there, or no knock was handled).

usage: knock_to_key.py SESSIONS.json STRACE.out
"""
import json
import re
import sys

LINE = re.compile(r'^(?:\d+\s+)?(\d+\.\d+) setsockopt\(\d+, SOL_TCP, TCP_MD5SIG, "((?:\\x[0-9a-f]{2})+)"')


def installs(path):
    out = []  # (time, ipv4 text) of every key installed (key length > 0)
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            b = bytes(int(h, 16) for h in m.group(2).split('\\x')[1:])
            if len(b) < 136 or int.from_bytes(b[0:2], 'little') != 2:
                continue
            if int.from_bytes(b[130:132], 'little') == 0:
                continue
            out.append((float(m.group(1)), '.'.join(str(x) for x in b[4:8])))
    return out


def pct(v, p):
    if not v:
        return None
    v = sorted(v)
    i = max(0, min(len(v) - 1, -(-len(v) * p // 100) - 1))
    return round(v[int(i)], 3)


def main():
    sessions = json.load(open(sys.argv[1]))
    keys = installs(sys.argv[2])
    ms, missing = [], 0
    for s in sessions:
        after = [t for t, ip in keys if ip == s['src'] and t >= s['t0']]
        if not after:
            missing += 1
            continue
        ms.append((min(after) - s['t0']) * 1000)
    print(json.dumps({'sessions': len(sessions), 'paired': len(ms), 'no_key_after_syn': missing,
                      'p50_ms': pct(ms, 50), 'p99_ms': pct(ms, 99), 'max_ms': pct(ms, 100)}))


if __name__ == '__main__':
    main()
