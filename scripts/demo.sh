#!/usr/bin/env bash
# Builds Quillon and runs its main job the way the agent does, in a temporary directory:
#   a simulated agent listens on its pipe, Quillon starts on a sample configuration with three rules,
#   events are written into the event store (some pass the rules, some are filtered out, some repeat
#   and fold), the agent prints what it receives, a rule is added and deleted and the configuration
#   reloaded over the command pipe, and the shutdown command stops the plugin.
#
#   scripts/demo.sh             on Linux, with the stand-ins of the Windows facilities
#   scripts/demo.sh --windows   the same with the Windows programs under Wine (scripts/windows.sh
#                               builds them), over real named pipes
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

windows=0
if [[ ${1:-} == --windows ]]; then windows=1; fi

# The programs of the build run as they are, or under Wine for the Windows ones (`on`).
if ((windows)); then
  scripts/windows.sh --build
  build=${QUILLON_WINDOWS_BUILD_DIR:-build-windows}
  export WINEPREFIX=${QUILLON_WINDOWS_CACHE:-$HOME/.cache/quillon-windows}/wine WINEDEBUG=-all
  wine=$(command -v wine || command -v wine-stable || echo /usr/lib/wine/wine64)
  on=("$wine")
  native_path() { winepath -w "$1" 2>/dev/null; }
  # The Wine server and its services start here, without this script's descriptors.
  "${on[@]}" cmd /c exit </dev/null >/dev/null 2>&1
  quillon="$root/$build/app/quillon.exe"
  evt="$root/$build/tools/evt/quillon-evt.exe"
  agent="$root/$build/tools/agent/quillon-agent.exe"
else
  scripts/setup.sh
  # QUILLON_BUILD_DIR reuses an existing build directory.
  build=${QUILLON_BUILD_DIR:-build-demo}
  echo "== build ($build)"
  if [[ ! -f $build/CMakeCache.txt ]]; then cmake -S . -B "$build" -G Ninja -DQUILLON_BENCHMARKS=OFF >/dev/null; fi
  cmake --build "$build" -j "$(nproc)" --target quillon quillon-evt quillon-agent
  on=()
  native_path() { echo "$1"; }
  quillon="$root/$build/app/quillon"
  evt="$root/$build/tools/evt/quillon-evt"
  agent="$root/$build/tools/agent/quillon-agent"
fi

work=$(mktemp -d)
plugin_pid=""
agent_pid=""
cleanup() {
  for pid in $plugin_pid $agent_pid; do
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 0700 "$work/pipes"
export QUILLON_PIPE_DIR="$work/pipes"
QUILLON_EVENTLOG_DB=$(native_path "$work/eventlog.db")
export QUILLON_EVENTLOG_DB
server_pipe='\\.\pipe\CoreToEventlog'
client_pipe='\\.\pipe\EventlogToCore'

# The sample configuration: the agent's routes, logging and delivery settings and three rules.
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
  "globalFetchTime": "15m",
  "shutdownTimeout": "10s",
  "minSleepStartupInSeconds": "0",
  "maxSleepStartupInSeconds": "0",
  "rules": [
    {
      "ruleID": 1,
      "collector": "winlog",
      "description": "failed logons reported by the security auditing provider",
      "eventDetails": {"channel": "Security", "eventIDs": ["4625"]},
      "filters": [{"field": "source", "positiveMatch": "^Microsoft-Windows-Security-Auditing$"}]
    },
    {
      "ruleID": 2,
      "collector": "winlog",
      "description": "service control manager errors and warnings",
      "eventDetails": {"channel": "System", "source": "Service Control Manager", "severity": [3, 4]}
    },
    {
      "ruleID": 3,
      "collector": "winlog",
      "description": "application crashes",
      "eventDetails": {"channel": "Application", "eventIDs": ["1000"]}
    }
  ],
  "timeCheck": 1000,
  "maxTime": 1,
  "maxMessageLength": 100
}
JSON

cat >"$work/rule4.json" <<'JSON'
{"ruleID": 4, "collector": "winlog", "description": "setup events",
 "eventDetails": {"channel": "Setup"}}
JSON

step() { echo; echo "== $*"; }

step "quillon Version"
"${on[@]}" "$quillon" Version
echo

step "the agent listens on $client_pipe"
"${on[@]}" "$agent" serve --pipe "$client_pipe" --out "$(native_path "$work/agent.jsonl")" &
agent_pid=$!

step "start: quillon <configuration> <log file> <server pipe> <client pipe> <logger pipe>"
cd "$work"
"${on[@]}" "$quillon" quillon_cfg.json quillon.log "$server_pipe" "$client_pipe" '\\.\pipe\logger' &
plugin_pid=$!
for _ in $(seq 1 100); do
  if [[ -S "$work/pipes/CoreToEventlog" ]] || grep -qs "started: configuration" quillon.log; then break; fi
  sleep 0.1
done
sleep 1
echo "plugin running (pid $plugin_pid)"

step "write events with quillon-evt"
"${on[@]}" "$evt" write -c Security -p Microsoft-Windows-Security-Auditing -i 4625 -l 0 \
  -m "An account failed to log on. Account Name: alice"
"${on[@]}" "$evt" write -c Security -p Fake-Auditor -i 4625 -l 0 -m "An account failed to log on. Account Name: bob"
"${on[@]}" "$evt" write -c Security -p Microsoft-Windows-Security-Auditing -i 4624 -l 0 \
  -m "An account was successfully logged on."
"${on[@]}" "$evt" write -c System -p "Service Control Manager" -i 7031 -l 2 \
  -m "The Print Spooler service terminated unexpectedly."
"${on[@]}" "$evt" write -c System -p "Service Control Manager" -i 7036 -l 4 \
  -m "The Windows Update service entered the running state."
# Three crashes 300 ms apart: the second folds into the first; the third would make the joined
# message reach maxMessageLength, so the folded pair is sent and the third starts a new entry.
now=$(date -u +%s)
for i in 1 2 3; do
  "${on[@]}" "$evt" write -c Application -p "Application Error" -i 1000 -l 2 \
    --time "$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%S).${i}00Z" -m "Faulting application name: demo$i.exe"
done
echo "written: 4625 from the auditing provider (passes), 4625 from Fake-Auditor (filtered out by source),"
echo "         4624 (not selected), 7031 error (passes), 7036 information (not selected: severity),"
echo "         3 x 1000 (the first two fold into one delivery with duplications 1)"

step "wait for deliveries (lone events arrive after 1-2 s; repeats fold until the entry is sent)"
for _ in $(seq 1 200); do
  if [[ $(grep -c '"eventID":7031' "$work/agent.jsonl" 2>/dev/null || true) -ge 1 ]] &&
     [[ $(grep -c '"eventID":4625' "$work/agent.jsonl" 2>/dev/null || true) -ge 1 ]] &&
     [[ $(grep -c '"eventID":1000' "$work/agent.jsonl" 2>/dev/null || true) -ge 1 ]]; then break; fi
  sleep 0.1
done
echo "received so far: $(wc -l <"$work/agent.jsonl") events"

step "add a rule, delete it, reload the configuration (quillon-agent send)"
"${on[@]}" "$agent" send --pipe "$server_pipe" add-rule rule4.json
"${on[@]}" "$agent" send --pipe "$server_pipe" add-rule rule4.json || true
echo "rules in the configuration file now: $(grep -c '"ruleID"' quillon_cfg.json)"
"${on[@]}" "$agent" send --pipe "$server_pipe" delete-rule rule4.json
"${on[@]}" "$agent" send --pipe "$server_pipe" reload
"${on[@]}" "$agent" send --pipe "$server_pipe" --path /eventlog/nowhere reload || true

step "stop with the shutdown command (pending folded events are sent first)"
"${on[@]}" "$agent" send --pipe "$server_pipe" shutdown
status=0
wait "$plugin_pid" || status=$?
plugin_pid=""
echo "plugin exit status: $status"
sleep 0.5
kill -TERM "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

step "events the agent received ($work/agent.jsonl)"
echo "(each rule change and the reload restart the readers, which resume where the plugin is:"
echo " no event arrives twice)"
cat "$work/agent.jsonl"

step "status file"
cat quillon_status.json 2>/dev/null || echo "(none)"
echo

step "the plugin's log (last lines)"
tail -n 25 quillon.log
exit "$status"
