#!/usr/bin/python3
"""Checks the Kubernetes manifests for what running an agent needs and nothing more: host
networking, non-root, a read-only root filesystem, exactly two capabilities, the token from a
Secret, /hc probes, scrape annotations and resource requests.
  check_manifests.py DIR"""
import pathlib
import sys

import yaml


def main(folder):
    docs = []
    for path in sorted(pathlib.Path(folder).glob("*.yaml")):
        docs += [d for d in yaml.safe_load_all(path.read_text()) if d]
    problems = []

    def want(ok, what):
        if not ok:
            problems.append(what)

    kinds = {d["kind"]: d for d in docs}
    want("Secret" in kinds, "a Secret example")
    ds = kinds.get("DaemonSet")
    if ds is None:
        print("no DaemonSet")
        return 1
    pod = ds["spec"]["template"]["spec"]
    want(pod.get("hostNetwork") is True, "hostNetwork: true")
    want(pod.get("securityContext", {}).get("runAsNonRoot") is True, "runAsNonRoot: true")
    want(pod.get("automountServiceAccountToken") is False, "no service account token")
    notes = ds["spec"]["template"]["metadata"].get("annotations", {})
    want(notes.get("prometheus.io/scrape") == "true", "scrape annotation")
    want(notes.get("prometheus.io/port") == "20920", "metrics port annotation")
    (c,) = pod["containers"]
    sc = c.get("securityContext", {})
    want(sc.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem: true")
    want(sc.get("privileged") in (None, False), "not privileged")
    caps = sc.get("capabilities", {})
    want(caps.get("drop") == ["ALL"], "capabilities drop ALL")
    want(sorted(caps.get("add", [])) == ["NET_BIND_SERVICE", "NET_RAW"], "exactly the two capabilities")
    env = {e["name"]: e for e in c.get("env", [])}
    token = env.get("HALVEX_API_TOKEN", {})
    want("secretKeyRef" in token.get("valueFrom", {}), "token from a Secret")
    want("value" not in token, "no token value in the manifest")
    cmdline = " ".join(c.get("args", []) + c.get("command", []))
    want("--token" not in cmdline, "no token on the command line")
    for probe in ("livenessProbe", "readinessProbe"):
        get = c.get(probe, {}).get("httpGet", {})
        want(get.get("path") == "/hc" and get.get("port") == 20920, probe + " on /hc:20920")
    requests = c.get("resources", {}).get("requests", {})
    want("cpu" in requests and "memory" in requests, "cpu and memory requests")
    want("memory" in c.get("resources", {}).get("limits", {}), "a memory limit")
    for p in problems:
        print("missing:", p)
    if not problems:
        print(f"{len(docs)} manifests checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
