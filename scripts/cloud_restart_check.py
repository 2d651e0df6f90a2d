#!/usr/bin/env python3
"""cloud_restart_check.py - the whole cloud restarted under many sessions.

  cloud_restart_check.py --devcloud BIN --agent-pid PID --connect 127.0.0.1:1790 \
      --sessions 1000 --silent 100 [--rounds 1] [--timeout 180]

Starts the development cloud (echo, room for all sessions), opens the sessions through the agent
and echoes one message on each but the first `silent` ones, restarts the cloud (SIGTERM, then a
new process on the same addresses), and writes a probe on every session. A session must then
either echo its probe byte-exact (resumed) or see its connection end (killed: a cloud that forgot
a session cannot resume it); one that does neither within the timeout hangs. Prints one JSON
object with the counts, the seconds until every session was decided, and the agent's resident
memory (KiB), threads and descriptors before the sessions, with them up, and after they ended.
With --rounds N all of it happens N times on the same agent, so that memory kept by the allocator
(level after the first round) tells itself from a leak (growing every round). Exit status 1 when a
session hung or came back corrupt.
"""
import argparse
import json
import os
import selectors
import socket
import subprocess
import sys
import time
import urllib.request

STATUS = "http://127.0.0.1:8186/status"


def agent_sample(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()[0] if v.split() else ""
    return {"rss_kib": int(fields["VmRSS"]), "threads": int(fields["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def status():
    with urllib.request.urlopen(STATUS, timeout=2) as r:
        return json.load(r)


def start_cloud(binary, sessions, log):
    p = subprocess.Popen([binary, "--max-sessions", str(sessions * 2)], stdout=log, stderr=log)
    for _ in range(100):
        try:
            status()
            return p
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the devcloud did not come up")


def wait_until(cond, limit, what):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.2)


def echo(sock, msg, limit):
    sock.settimeout(limit)
    sock.sendall(msg)
    got = b""
    while len(got) < len(msg):
        b = sock.recv(len(msg) - len(got))
        if not b:
            break
        got += b
    return got == msg


def one_round(a, host, port, cloud, log, fds_before):
    """Sessions up, the cloud restarted, every session probed and closed: the round's figures and
    the new cloud."""
    report = {}
    socks = []
    for _ in range(a.sessions):
        socks.append(socket.create_connection((host, int(port)), timeout=10))
    wait_until(lambda: status()["data"]["open"] >= a.sessions, a.timeout, "every data stream")
    for i, s in enumerate(socks[a.silent:], a.silent):
        if not echo(s, b"before %d" % i, 10):
            raise SystemExit(f"session {i} did not echo before the restart")
    report["agent_up"] = agent_sample(a.agent_pid)

    start = time.monotonic()
    cloud.terminate()
    cloud.wait(10)
    cloud = start_cloud(a.devcloud, a.sessions, log)
    probes = {}
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        probes[s] = (i, b"after %d" % i, bytearray())
        s.setblocking(False)
        try:
            s.sendall(probes[s][1])
        except OSError:
            pass
        sel.register(s, selectors.EVENT_READ)
    outcome = {}
    deadline = start + a.timeout
    while len(outcome) < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
            s = key.fileobj
            i, want, got = probes[s]
            try:
                b = s.recv(4096)
            except OSError:
                b = b""
            if b:
                got += b
                if not want.startswith(bytes(got)):
                    outcome[i] = "corrupt"
                elif len(got) < len(want):
                    continue
                else:
                    outcome[i] = "echoed"
            else:
                outcome[i] = "ended"
            sel.unregister(s)
    report["decided_seconds"] = round(time.monotonic() - start, 2)
    counts = {"echoed": 0, "ended": 0, "corrupt": 0, "hung": len(socks) - len(outcome)}
    for o in outcome.values():
        counts[o] += 1
    report.update(counts)
    report["silent_resumed"] = sum(1 for i, o in outcome.items() if i < a.silent and o == "echoed")
    st = status()["data"]
    report["cloud_kills_sent"] = st["kills_sent"]
    for s in socks:
        s.close()
    # Every session's router socket and stream gone; a few pooled connections may still close.
    wait_until(lambda: agent_sample(a.agent_pid)["fds"] <= fds_before + 8,
               a.timeout, "the agent to let go of every session")
    time.sleep(2)  # let the session threads finish exiting before the last sample
    report["agent_after"] = agent_sample(a.agent_pid)
    return report, cloud


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--devcloud", required=True)
    p.add_argument("--agent-pid", type=int, required=True)
    p.add_argument("--connect", default="127.0.0.1:1790")
    p.add_argument("--sessions", type=int, default=1000)
    p.add_argument("--silent", type=int, default=100)
    p.add_argument("--timeout", type=float, default=180)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--log", default="/dev/null")
    a = p.parse_args()
    host, port = a.connect.rsplit(":", 1)
    log = open(a.log, "ab")
    report = {"sessions": a.sessions, "silent": a.silent}

    cloud = start_cloud(a.devcloud, a.sessions, log)
    # The agent's control stream is part of its resting state.
    wait_until(lambda: status()["control"]["open"] >= 1, a.timeout, "the agent's control stream")
    report["agent_before"] = agent_sample(a.agent_pid)
    report["rounds"] = []
    ok = True
    for _ in range(a.rounds):
        r, cloud = one_round(a, host, port, cloud, log, report["agent_before"]["fds"])
        report["rounds"].append(r)
        ok = ok and r["hung"] == 0 and r["corrupt"] == 0
    cloud.terminate()
    cloud.wait(10)
    print(json.dumps(report))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
