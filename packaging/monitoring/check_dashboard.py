#!/usr/bin/python3
"""Checks the Grafana dashboard: valid JSON, unique panel ids, and every query valid PromQL
(Grafana's variables replaced, then checked by `promtool check rules` as recording rules).
  check_dashboard.py DASHBOARD PROMTOOL"""
import json
import subprocess
import sys
import tempfile


def main(path, promtool):
    dash = json.load(open(path))
    ids = [p["id"] for p in dash["panels"]]
    if len(ids) != len(set(ids)):
        print("duplicate panel ids:", ids)
        return 1
    rules = []
    for panel in dash["panels"]:
        if not panel.get("targets"):
            print("panel without a query:", panel["title"])
            return 1
        for t in panel["targets"]:
            expr = t["expr"].replace("$__rate_interval", "5m").replace("$instance", ".*")
            rules.append({"record": f"dashboard:panel{panel['id']}:{t['refId']}", "expr": expr})
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
        # JSON is YAML: promtool reads the rule file as it is.
        json.dump({"groups": [{"name": "dashboard", "rules": rules}]}, f)
        f.flush()
        return subprocess.run([promtool, "check", "rules", f.name]).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
