#!/usr/bin/env bash
# The plugin end to end on Windows (see CMakeLists.txt beside this file).
#
#   end_to_end.sh <loader> <quillon.exe> <quillon-evt.exe> <quillon-agent.exe>
#
# <loader> runs a Windows program (wine; empty on Windows itself). Prints each step; exits non-zero
# with the reason at the first expectation that does not hold.
set -uo pipefail
loader=$1
quillon_built=$2
evt_built=$3
agent_built=$4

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

fail() {
  echo "FAILED: $*" >&2
  for file in "$work"/*.log "$work"/bin/*.log "$work"/*.err; do
    [[ -f $file ]] && { echo "---- $file" >&2; tail -n 30 "$file" >&2; }
  done
  exit 1
}
# The loader as a prefix of a command line: started in the background it is the process itself
# (a shell function there would be a subshell, and stopping that would leave the program running).
runner=()
if [[ -n $loader ]]; then runner=("$loader"); fi
run() { "${runner[@]}" "$@"; }
# The Windows form of a path of this shell.
windows_path() { if [[ -n $loader ]]; then winepath -w "$1" 2>/dev/null; else cygpath -w "$1"; fi; }
# Waits up to $1 tenths of a second for the command after it to succeed.
await() {
  local tenths=$1
  shift
  for _ in $(seq 1 "$tenths"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Under Wine the first program starts the Wine server and its services, which stay a while and keep
# the descriptors they were given: start them here with none of ours, so that whoever reads this
# script's output sees its end when the script ends.
if [[ -n $loader ]]; then "$loader" cmd /c exit </dev/null >/dev/null 2>&1; fi

# The programs live in a folder of their own, as installed beside the agent; the plugin runs from
# another one.
mkdir -p "$work/bin" "$work/run/sub"
cp "$quillon_built" "$evt_built" "$agent_built" "$work/bin/"
quillon="$work/bin/$(basename "$quillon_built")"
evt="$work/bin/$(basename "$evt_built")"
agent="$work/bin/$(basename "$agent_built")"
QUILLON_EVENTLOG_DB=$(windows_path "$work/eventlog.db")
export QUILLON_EVENTLOG_DB
# Pipe names of this run only, so that runs side by side do not meet.
tag=$$-$RANDOM
server_pipe="\\\\.\\pipe\\quillon-e2e-commands-$tag"
client_pipe="\\\\.\\pipe\\quillon-e2e-events-$tag"

cat >"$work/run/quillon_cfg.json" <<'JSON'
{
  "pluginPath": {"shutdown": "/eventlog/shutdown", "reload": "/eventlog/config/refresh",
                 "addRule": "/eventlog/add_rule", "deleteRule": "/eventlog/delete_rule"},
  "agentPath": {"data": "/eventlog/data"},
  "logLevel": "INFO",
  "globalFetchTime": "15m",
  "shutdownTimeout": "10s",
  "minSleepStartupInSeconds": "0",
  "maxSleepStartupInSeconds": "0",
  "rules": [
    {"ruleID": 1, "collector": "winlog", "eventDetails": {"channel": "System", "severity": [2, 3]}},
    {"ruleID": 2, "collector": "winlog", "eventDetails": {"channel": "Application", "eventIDs": ["1000"]}}
  ],
  "timeCheck": 200,
  "maxTime": 1,
  "maxMessageLength": 1000
}
JSON
cat >"$work/run/rule3.json" <<'JSON'
{"ruleID": 3, "collector": "winlog", "eventDetails": {"channel": "Setup"}}
JSON

echo "== the agent listens on $client_pipe"
"${runner[@]}" "$agent" serve --pipe "$client_pipe" --out "$(windows_path "$work/agent.jsonl")" >/dev/null \
  2>"$work/agent.err" &
agent_pid=$!
await 100 grep -q "serving on" "$work/agent.err" || fail "the agent did not start"

echo "== quillon.exe starts on $server_pipe"
(cd "$work/run" && exec "${runner[@]}" "$quillon" quillon_cfg.json "$(windows_path "$work/quillon.log")" \
  "$server_pipe" "$client_pipe" '\\.\pipe\logger' >"$work/quillon.out" 2>"$work/quillon.err") &
plugin_pid=$!
await 200 grep -q "started: configuration" "$work/quillon.log" || fail "the plugin did not start"

echo "== events written with quillon-evt.exe arrive"
run "$evt" write -c System -p "Service Control Manager" -i 7031 -l 2 -m "The spooler stopped." ||
  fail "quillon-evt write"
run "$evt" write -c System -p "Service Control Manager" -i 7036 -l 4 -m "Only information." ||
  fail "quillon-evt write"
run "$evt" write -c Application -p "Application Error" -i 1000 -l 2 -m "Faulting application demo.exe" ||
  fail "quillon-evt write"
delivered() { [[ $(grep -c "\"eventID\":$1" "$work/agent.jsonl" 2>/dev/null) -ge 1 ]]; }
await 300 delivered 7031 || fail "event 7031 did not arrive"
await 300 delivered 1000 || fail "event 1000 did not arrive"
if delivered 7036; then fail "event 7036 (information) was not selected, yet arrived"; fi

echo "== the four commands are answered"
send() { (cd "$work/run" && run "$agent" send --pipe "$server_pipe" "$@"); }
answer=$(send add-rule rule3.json) || fail "add-rule: $answer"
echo "add-rule: $answer"
grep -q '"ruleID": 3' "$work/run/quillon_cfg.json" || fail "the added rule is not in the configuration file"
answer=$(send delete-rule rule3.json) || fail "delete-rule: $answer"
echo "delete-rule: $answer"
grep -q '"ruleID": 3' "$work/run/quillon_cfg.json" && fail "the deleted rule is still in the configuration file"
answer=$(send reload) || fail "reload: $answer"
echo "reload: $answer"
answer=$(send shutdown) || fail "shutdown: $answer"
echo "shutdown: $answer"
status=0
wait "$plugin_pid" || status=$?
plugin_pid=""
[[ $status -eq 0 ]] || fail "the plugin ended with status $status after the shutdown command"
echo "plugin exit status: 0"
[[ -f "$work/run/quillon_status.json" ]] || fail "no status file beside the configuration"
kill -INT "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=""

echo "== started from another folder without a log file argument, the log lands beside quillon.exe"
(cd "$work/run/sub" && exec "${runner[@]}" "$quillon" >"$work/default.out" 2>"$work/default.err") &
plugin_pid=$!
await 200 test -s "$work/bin/quillon.log" || fail "no quillon.log beside the executable"
[[ -e "$work/run/sub/quillon.log" ]] && fail "a log file was made in the working folder"
await 100 grep -q "started: configuration" "$work/bin/quillon.log" || fail "the plugin did not start"
(cd "$work/run" && run "$agent" send shutdown >/dev/null) || fail "shutdown on the default pipe"
status=0
wait "$plugin_pid" || status=$?
plugin_pid=""
[[ $status -eq 0 ]] || fail "the plugin ended with status $status"

if [[ -n $loader ]]; then
  echo "== Ctrl-C stops the plugin in order (Wine turns SIGINT into the console's Ctrl-C)"
  rm -f "$work/ctrl-c.log"
  (cd "$work/run" && exec "${runner[@]}" "$quillon" quillon_cfg.json "$(windows_path "$work/ctrl-c.log")" \
    "$server_pipe" "$client_pipe" '\\.\pipe\logger' >"$work/ctrl-c.out" 2>&1) &
  plugin_pid=$!
  await 200 grep -q "started: configuration" "$work/ctrl-c.log" || fail "the plugin did not start"
  kill -INT "$plugin_pid"
  status=0
  wait "$plugin_pid" || status=$?
  plugin_pid=""
  [[ $status -eq 0 ]] || fail "the plugin ended with status $status after Ctrl-C"
  grep -q "received interrupt signal, stopping" "$work/ctrl-c.log" || fail "the interrupt was not logged"
fi
echo "PASSED"
