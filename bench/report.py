#!/usr/bin/env python3
"""Turns the JSON lines of scripts/bench.sh into a table on standard output and, given a path,
the Markdown report (docs/performance.md): the figures, the targets met or missed, and the notes
kept by hand in bench/performance_notes.md.

usage: report.py RESULTS.jsonl [REPORT.md]
"""
import json
import os
import sys

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
doc_path = sys.argv[2] if len(sys.argv) > 2 else None
by = lambda s: [r for r in rows if r.get('scenario') == s]
machine = (by('machine') or [{}])[-1]


def f(v, nd=1):
    if v is None:
        return '–'
    if isinstance(v, float):
        return f'{v:.{nd}f}'
    return str(v)


def table(head, body):
    out = ['| ' + ' | '.join(head) + ' |', '|' + '---|' * len(head)]
    out += ['| ' + ' | '.join(f(c) if not isinstance(c, str) else c for c in r) + ' |' for r in body]
    return out


def term_exit(r):
    if 'term_exit_seconds' not in r:
        return '–'
    if r['term_exit_seconds'] is None:
        return f"not within 60 s (killed, status {r.get('term_exit_status')})"
    return f"{r['term_exit_seconds']:.2f} s, status {r.get('term_exit_status')}"


md = []
relay = by('relay')
ratios = {}
if relay:
    md += ['## 1. Relay throughput, one session', '',
           f"{machine.get('bytes', 0) / 2**20:.0f} MiB per run, median of {machine.get('repeat')} "
           'runs, the paths taking turns. CPU is that of the relaying process (agent, socat) or of '
           'the gRPC client (bare stream on the callback API; its server in brackets), in CPU '
           'seconds per GiB relayed. "cloud-stream" (down): the development cloud sending to the '
           'bare client as it sends to the agent (its CPU in brackets), without the agent.', '']
    body = []
    for d in ('up', 'down'):
        got = {r['who']: r for r in relay if r['dir'] == d}
        a = got.get('agent', {}).get('mb_per_s')
        for who in ('direct-tcp', 'grpc-stream', 'cloud-stream', 'socat', 'agent'):
            r = got.get(who)
            if not r:
                continue
            cpu = r.get('cpu_s_per_gib')
            cpu_s = f(cpu, 2) if cpu is not None else '–'
            if 'server_cpu_s_per_gib' in r:
                cpu_s += f" ({f(r['server_cpu_s_per_gib'], 2)})"
            ratio = a / r['mb_per_s'] if a and who != 'agent' else None
            body.append([d, who, f(r['mb_per_s'], 0), cpu_s, f(ratio, 2) if ratio else '–'])
            if ratio:
                ratios[(d, who)] = ratio
    md += table(['direction', 'path', 'MB/s', 'CPU s/GiB', 'agent / this'], body) + ['']

lat = by('latency')
lat_ratio = {}
if lat:
    md += ['## 2. Per-message latency', '',
           f"Round trips of one message at a time, {machine.get('messages')} per case in ten rounds "
           'taken in turns by the three paths (a new connection each round, its first 100 round '
           'trips not counted): a BGP keepalive (19 bytes) and a full-size update (4096 bytes). '
           'p99 and p999 on this shared machine are mostly other processes taking the cores '
           'between two steps of a round trip. "agent": from '
           'the router\'s socket through the agent and the devcloud\'s echo back to the socket. '
           '"grpc-echo": a bare gRPC stream (callback API) to a server echoing each message. '
           '"direct-tcp": one TCP connection to an echo.', '']
    body = []
    for size in sorted({r['size'] for r in lat}):
        got = {r['who']: r for r in lat if r['size'] == size}
        a = got.get('agent', {}).get('p99_us')
        for who in ('direct-tcp', 'grpc-echo', 'agent'):
            r = got.get(who)
            if not r:
                continue
            ratio = a / r['p99_us'] if a and who != 'agent' and r['p99_us'] else None
            if ratio:
                lat_ratio[(size, who)] = ratio
            body.append([str(size), who, f(r['p50_us'], 0), f(r['p99_us'], 0), f(r['p999_us'], 0),
                         f(r['max_us'], 0), f(ratio, 2) if ratio else '–'])
    md += table(['bytes', 'path', 'p50 µs', 'p99 µs', 'p999 µs', 'max µs', 'agent p99 / this'],
                body) + ['']

sess = by('sessions')
grpc_idle = {(r['streams'], r['api']): r['idle_cpu_percent'] for r in by('sessions-grpc')}
tcp_idle = {r['sessions']: r['idle_cpu_percent'] for r in by('sessions-tcp')}
if sess:
    md += ['## 3. Many idle sessions', '',
           f"Sessions from 16 source addresses to an echoing cloud; each is up when a 19-byte "
           f"keepalive comes back. Then a keepalive per session every 3 s for "
           f"{machine.get('idle_seconds')} s. Memory is the agent's resident set growth over the "
           f"agent with no session.", '']
    md += ['The bare gRPC and TCP echo columns are baselines with the same sessions and messages. The transport '
           'alone: a bare gRPC C++ client with as many streams, ten to a connection as the agent\'s '
           'pool puts them, to an echoing server, with the synchronous API (a thread per stream waiting in Read) and with the '
           'callback API (gRPC\'s own threads). The router-side sockets alone: `peerway-bench '
           'tcp-echo`, one thread echoing every connection (epoll), which is the reading and '
           'writing of router sockets that any relay does, without relaying. The last column: '
           'SIGTERM to the agent at the end of the idle phase with every session still open, the '
           'time until the process had exited and its exit status.', '']
    body = []
    for r in sess:
        if 'skipped' in r:
            body.append([str(r['sessions']), 'skipped: ' + r['skipped']] + [''] * 8)
            continue
        body.append([str(r['sessions']), f(r['bringup_seconds'], 3), f(r['rss_per_session_kib'], 1),
                     f'{r["rss_before_kib"] / 1024:.1f} → {r["rss_kib"] / 1024:.1f}',
                     f'{r["threads_before"]} → {r["threads"]}', f(r['idle_cpu_percent'], 2),
                     f(grpc_idle.get((r['sessions'], 'sync')), 2),
                     f(grpc_idle.get((r['sessions'], 'callback')), 2),
                     f(tcp_idle.get(r['sessions']), 2), term_exit(r)])
    md += table(['sessions', 'bring-up s', 'KiB RSS / session', 'RSS MiB', 'threads',
                 'idle CPU % of a core', 'bare gRPC sync %', 'bare gRPC callback %',
                 'TCP echo %', 'SIGTERM with the sessions open: exit'], body) + ['']

setup = by('setup')
s2k = {r['case']: r for r in by('syn-to-key')}
if setup:
    md += ['## 4. Session set-up and just-in-time MD5', '',
           'Time from the router\'s connect (its first SYN) to the first byte relayed back by an '
           'echoing cloud, ten routers at a time, each from its own address. "SYN → key" is from '
           'the same SYN to the TCP_MD5SIG call that installs the router\'s key (strace on the '
           'agent, setsockopt only), which covers capture, knock queue, lookup and install.', '']
    body = []
    for r in setup:
        k = s2k.get(r['case'], {})
        body.append([r['case'], str(r['sessions']), f(r['p50_ms'], 1), f(r['p99_ms'], 1),
                     f(r['max_ms'], 1), str(r['after_first_retransmission']),
                     f(k.get('p50_ms'), 2), f(k.get('p99_ms'), 2)])
    md += table(['case', 'sessions', 'p50 ms', 'p99 ms', 'max ms', 'later than 1st retransmission',
                 'SYN → key p50 ms', 'SYN → key p99 ms'], body) + ['']

def busiest(r, n=3):
    th = sorted((r.get('threads_busy') or {}).items(), key=lambda kv: -kv[1]['cores'])[:n]
    return ', '.join(f"{k} {v['cores']:.2f} ({v['threads']})" for k, v in th) or '–'


busy = by('busy')
busy_ratio = {}
if busy:
    md += ['## 5. Many sessions busy at once', '',
           'N sessions relaying at once, each from its own address, upstream (to the '
           'devcloud\'s sink; done when the cloud counts every byte) and downstream (from its '
           'source), moving max(1 GiB / N, 4 MiB) each; MB/s is the aggregate from the first '
           'connect to the last byte. Against N bare gRPC streams (ten to a connection, callback '
           'API; its server in brackets) and socat with one relay process per connection, in the '
           'same run. CPU is the agent\'s, the bare client\'s or socat\'s with its children, in '
           'seconds per GiB. A fresh agent for each N: "agent-first" is its first pass, which grows '
           'its memory to what N busy sessions hold (the first touch of every page), "agent" the '
           'second, the running agent\'s cost (the bare client too moves a stream on each '
           'connection first); "agent / this" is of the second. "threads": the agent\'s busiest '
           'threads, cores used over the run (threads of that name).', '']
    body = []
    for n in sorted({r['sessions'] for r in busy}):
        for d in ('up', 'down'):
            got = {r['who']: r for r in busy if r['sessions'] == n and r['dir'] == d}
            a = got.get('agent')
            for who in ('grpc-stream', 'socat', 'agent-first', 'agent'):
                r = got.get(who)
                if not r:
                    continue
                cpu_s = f(r.get('cpu_s_per_gib'), 2)
                if 'server_cpu_s_per_gib' in r:
                    cpu_s += f" ({f(r['server_cpu_s_per_gib'], 2)})"
                agent = who.startswith('agent')
                ratio = a['mb_per_s'] / r['mb_per_s'] if a and not agent else None
                if ratio:
                    busy_ratio[(n, d, who)] = ratio
                rss = f"{r['rss_peak_kib'] / 1024:.0f}" if agent else '–'
                body.append([str(n), d, who, f(r['mb_per_s'], 0), cpu_s,
                             f(ratio, 2) if ratio else '–', rss,
                             busiest(r) if agent else '–'])
    md += table(['sessions', 'direction', 'path', 'MB/s', 'CPU s/GiB', 'agent / this',
                 'peak RSS MiB', 'threads'], body) + ['']

storm = by('storm')
if storm:
    md += ['## 6. A restart storm', '',
           'N routers connect within one second, each sending its table (BGP UPDATEs, '
           f"{(storm[0].get('bytes_per_session') or 0) / 2**20:.0f} MiB each), to an agent that "
           'has just started (nothing cached). "seconds": until the cloud holds every byte; '
           'per-router times from its connect to the cloud holding its table. Against socat '
           '(a relay process per connection) in the same run. "kept": the peak of what the '
           'agent\'s sessions kept for resends together; "failed lookups": "DbFetch: failed" '
           'in its log.', '']
    body = []
    for r in storm:
        a = r['who'] == 'agent'
        body.append([str(r['sessions']), r['who'], f(r['seconds'], 1),
                     f(r['session_p50_seconds'], 1), f(r['session_p99_seconds'], 1),
                     f(r['mb_per_s'], 0), f(r.get('cpu_s_per_gib'), 2),
                     f"{r['rss_peak_kib'] / 1024:.0f}" if a else '–',
                     f"{r['kept_peak_bytes'] / 2**20:.0f}" if a else '–',
                     str(r['lookups_failed']) if a else '–'])
    md += table(['routers', 'path', 'seconds', 'p50 s', 'p99 s', 'MB/s', 'CPU s/GiB',
                 'peak RSS MiB', 'kept MiB', 'failed lookups'], body) + ['']

micro = by('micro')
if micro:
    md += ['## 7. Micro benchmarks', '', 'Google Benchmark, Release build.', '']
    md += table(['benchmark', 'ns / op', 'p50 ns', 'p99 ns'],
                [[r['name'], f(r['ns'], 1), f(r.get('p50_ns'), 0), f(r.get('p99_ns'), 0)]
                 for r in micro]) + ['']

# Targets.
tg = []
for d in ('up', 'down'):
    b, c = ratios.get((d, 'grpc-stream')), ratios.get((d, 'socat'))
    if b is not None:
        tg.append([f'{d}: agent ≥ 50 % of the bare gRPC stream', f'{b * 100:.0f} %',
                   'met' if b >= 0.5 else f'missed by {(0.5 - b) * 100:.0f} points'])
    if c is not None:
        tg.append([f'{d}: agent ≥ socat', f'{c * 100:.0f} % of socat',
                   'met' if c >= 1 else f'missed by {(1 - c) * 100:.0f} %'])
for size in sorted({k[0] for k in lat_ratio}):
    b = lat_ratio.get((size, 'grpc-echo'))
    if b is not None:
        tg.append([f'{size} B round trip: agent p99 ≤ 2 × the bare gRPC echo\'s p99',
                   f'{b:.2f} ×', 'met' if b <= 2 else f'missed ({b / 2:.1f}× the bound)'])
for r in sess:
    if r.get('sessions') == 1000 and 'term_exit_seconds' in r:
        t = r['term_exit_seconds']
        ok = t is not None and t <= 5 and r.get('term_exit_status') == 0
        tg.append(['SIGTERM with 1000 sessions open: exit 0 within a few seconds (≤ 5 s)',
                   term_exit(r),
                   'met' if ok else 'missed'])
for r in sess:
    if r.get('sessions') == 1000 and 'skipped' not in r:
        v = r['rss_per_session_kib']
        tg.append(['≤ 200 KiB RSS per idle session at 1000', f'{v:.0f} KiB',
                   'met' if v <= 200 else f'missed by {v - 200:.0f} KiB ({v / 200:.1f}×)'])
        c = r['idle_cpu_percent']
        g, e = grpc_idle.get((1000, 'callback')), tcp_idle.get(1000)
        shown = f'{c:.2f} %'
        verdict = 'met' if c < 1 else f'missed by {c - 1:.2f} points'
        if g is not None and e is not None:
            shown += (f' (bare gRPC callback client {g:.2f} % + TCP echo {e:.2f} % = '
                      f'{g + e:.2f} %)')
            if c >= 1 and g + e >= 1:
                verdict += f'; the transport and the sockets alone take {g + e:.2f} %'
        tg.append(['idle CPU < 1 % of a core at 1000 sessions', shown, verdict])
for r in setup:
    if r['case'].startswith('md5'):
        late = r['after_first_retransmission']
        tg.append([f"MD5 ({r['case']}): up at the first SYN retransmission every time",
                   f"{r['sessions'] - late}/{r['sessions']}", 'met' if late == 0 else 'missed'])
one = {r['dir']: r.get('cpu_s_per_gib') for r in busy if r['who'] == 'agent' and r['sessions'] == 1}
for n in sorted({r['sessions'] for r in busy}):
    for d in ('up', 'down'):
        b, c = busy_ratio.get((n, d, 'grpc-stream')), busy_ratio.get((n, d, 'socat'))
        if b is not None and c is not None:
            tg.append([f'{n} busy sessions {d}: ≥ 0.8 × N bare gRPC streams and ≥ 2 × socat',
                       f'{b:.2f} × and {c:.2f} ×',
                       'met' if b >= 0.8 and c >= 2 else 'missed'])
        r = next((r for r in busy if r['who'] == 'agent' and r['sessions'] == n and
                  r['dir'] == d), None)
        if r and one.get(d) and n > 1 and n <= 1000:
            x = r['cpu_s_per_gib'] / one[d]
            tg.append([f'{n} busy sessions {d}: CPU per GiB ≤ 1.2 × one session\'s',
                       f'{x:.2f} ×', 'met' if x <= 1.2 else 'missed'])
for n in sorted({r['sessions'] for r in storm}):
    a = next((r for r in storm if r['sessions'] == n and r['who'] == 'agent'), None)
    s_ = next((r for r in storm if r['sessions'] == n and r['who'] == 'socat'), None)
    if a and s_:
        x = a['seconds'] / s_['seconds']
        tg.append([f'storm of {n}: every byte at the cloud within 1.2 × socat\'s time',
                   f'{x:.2f} ×', 'met' if x <= 1.2 else 'missed'])
        tg.append([f'storm of {n}: no lookup failed', str(a['lookups_failed']),
                   'met' if a['lookups_failed'] == 0 else 'missed'])
        tg.append([f'storm of {n}: peak resident set (reported)',
                   f"{a['rss_peak_kib'] / 1024:.0f} MiB", '–'])
kk = next((r for r in micro if r['name'] == 'BM_KnockToKeyFromCache' and 'p99_ns' in r), None)
if kk:
    tg.append(['knock-to-key from cache < 1 ms at p99',
               f"{kk['p99_ns'] / 1e3:.1f} µs p99 (knock handled: cache lookup and TCP_MD5SIG)",
               'met' if kk['p99_ns'] < 1e6 else 'missed'])
k = s2k.get('md5-cache')
if k and k.get('p99_ms') is not None:
    tg.append(['SYN → key from cache (capture included), for reference',
               f"p99 {k['p99_ms']:.2f} ms", '–'])
if tg:
    md = ['## Targets', ''] + table(['target', 'measured', 'verdict'], tg) + [''] + md

print('\n'.join(md))

if doc_path:
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'performance_notes.md')
    sc = machine.get('syscall_ns_per_8k_write_read')
    scm = machine.get('syscall_median_ns_per_8k_write_read')
    head = ['# Performance', '',
            f"Figures of `scripts/bench.sh` at commit {machine.get('commit')} on "
            f"{machine.get('date')}.", '',
            f"**Machine**: {machine.get('cpu', '?')}, {machine.get('cores')} cores, Linux "
            f"{machine.get('kernel')}; a write of 8 KiB and its read on a loopback TCP pair cost "
            + (f"{sc / 1000:.2f} µs (best of five runs; median {scm / 1000:.2f} µs)" if sc else '?')
            + f". Load average {machine.get('loadavg_start', '?')} at the start and "
            f"{machine.get('loadavg')} at the end of the run (the machine was shared, and the "
            "threads of the largest session count weigh on the load average: "
            'compare ratios within one run, not absolute figures across runs; the socket cost '
            'tells machines apart).', '']
    repro = ['## How to reproduce', '', '```',
             'sudo scripts/bench.sh          # builds build-bench/ (Release), about 10 minutes',
             '# the sizes of the figures above:',
             f"sudo BENCH_BYTES={machine.get('bytes')} BENCH_REPEAT={machine.get('repeat')} "
             f"BENCH_MESSAGES={machine.get('messages')} \\",
             f"     BENCH_SESSIONS=\"{machine.get('sessions')}\" "
             f"BENCH_IDLE_SECONDS={machine.get('idle_seconds')} \\",
             f"     BENCH_SETUP_SESSIONS={machine.get('setup_sessions')} scripts/bench.sh",
             '# one scenario alone, e.g. many busy sessions or the restart storm:',
             'sudo BENCH_SCENARIOS=busy scripts/bench.sh',
             'sudo BENCH_SCENARIOS=storm BENCH_STORM_ROUTERS=1000 scripts/bench.sh',
             '```', '',
             'Everything runs in a private network namespace on loopback. The script prints one '
             'JSON object per case and rewrites this file; the notes below are kept in '
             '`bench/performance_notes.md`.', '']
    body = head + md + repro
    if os.path.exists(notes):
        body += [open(notes).read().rstrip(), '']
    with open(doc_path, 'w') as out:
        out.write('\n'.join(body) + '\n')
    print(f'\nwrote {doc_path}', file=sys.stderr)
