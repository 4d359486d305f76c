#!/usr/bin/env bash
# Builds Quillon and runs it the way the agent starts it, on a sample configuration in a temporary
# directory: shows the version record, starts the plugin, shows the log lines it wrote and stops it
# with an interrupt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

echo "== build (build-demo)"
cmake -S . -B build-demo -G Ninja -DQUILLON_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target quillon
quillon="$root/build-demo/app/quillon"

work=$(mktemp -d)
plugin_pid=""
cleanup() {
  if [[ -n $plugin_pid ]] && kill -0 "$plugin_pid" 2>/dev/null; then kill -KILL "$plugin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The sample configuration: the agent's routes, logging settings and two rules.
cat >"$work/quillon_cfg.json" <<'JSON'
{
  "pluginPath": {
    "shutdown": "/eventlog/shutdown",
    "reload": "/eventlog/config/refresh",
    "addRule": "/eventlog/add_rule",
    "deleteRule": "/eventlog/delete_rule"
  },
  "agentPath": {"data": "/eventlog/data"},
  "logLevel": "INFO",
  "maxLogFileSizeInMB": 10,
  "oldLogFileToKeep": 3,
  "globalFetchTime": "15m",
  "rules": [
    {
      "ruleID": 1,
      "collector": "winlog",
      "description": "failed logons",
      "eventDetails": {"channel": "Security", "eventIDs": ["4625"], "severity": [3, 4]},
      "filters": [{"field": "message", "negativeMatch": "\\bANONYMOUS\\b"}]
    },
    {
      "ruleID": 2,
      "collector": "winlog",
      "description": "service control manager",
      "eventDetails": {"facility": 17, "source": "Service Control Manager", "fetchTime": "1h"}
    }
  ],
  "timeCheck": 1000,
  "maxTime": 5
}
JSON
mkdir -m 0700 "$work/pipes"
export QUILLON_PIPE_DIR="$work/pipes"

echo
echo "== quillon Version"
"$quillon" Version
echo

echo
echo "== start: quillon <configuration> <log file> <server pipe> <client pipe> <logger pipe>"
cd "$work"
"$quillon" quillon_cfg.json quillon.log '\\.\pipe\CoreToEventlog' '\\.\pipe\EventlogToCore' '\\.\pipe\logger' &
plugin_pid=$!
for _ in $(seq 1 100); do
  if grep -q "started" quillon.log 2>/dev/null; then break; fi
  sleep 0.1
done
sleep 1

echo
echo "== log lines written so far ($work/quillon.log)"
cat quillon.log

echo
echo "== stop with SIGINT"
kill -INT "$plugin_pid"
status=0
wait "$plugin_pid" || status=$?
plugin_pid=""
echo "exit status: $status"

echo
echo "== log lines of the stop"
grep -E "signal|stopping" quillon.log || true
exit "$status"
