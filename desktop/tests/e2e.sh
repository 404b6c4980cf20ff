#!/usr/bin/env bash
# End-to-end check of velthorne-desktop under a virtual X server and a private
# session bus: the window shows the embedded page, the page finishes its
# start-up on the real commands without a script error and shows the agent
# it started (the gateway role, played by the stand-in agent), the page calls
# the core through the bridge, a second launch hands a card link to the first
# instance and the event comes back, a page of another origin is refused, a
# stale agent named in the pid file is reaped at launch, a chat sent from the
# Home view comes back from the gateway, and quitting leaves no agent behind.
# As root it all runs in a loopback-only network namespace.
#
#   e2e.sh <velthorne-desktop> <work dir> <stand-in agent>
# A missing X server tool is a failure, not a skip.
set -u
exe=$1
work=$2
stand_in=$3

for tool in Xvfb xvfb-run dbus-run-session xwd convert python3; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool not found (see scripts/install-deps)"; exit 1; }
done

if [[ -z "${VT_E2E_INNER:-}" ]]; then
  rm -rf "$work"
  mkdir -p "$work"
  inner=(dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@")
  if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    VT_E2E_INNER=1 exec unshare -n -- sh -c 'ip link set lo up && ip link set lo multicast on &&
      ip route add 224.0.0.0/4 dev lo && exec "$@"' sh "${inner[@]}"
  fi
  VT_E2E_INNER=1 exec "${inner[@]}"
fi

fail=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

export HOME=$work/home
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export VELTHORNE_DESKTOP_SELFTEST=1
export NO_AT_BRIDGE=1
mkdir -p "$HOME/.velthorne" "$work/bin"

# The agent the page starts (its gateway role) is the stand-in, on ports the
# OS hands out; the gateway's chat API too.
read -r api_port p1 p2 g1 g2 < <(python3 -c '
import socket
held = [socket.socket() for _ in range(5)]
for s in held: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in held])')
printf '{"gateway_port": %s, "schema_version": 2}' "$api_port" > "$HOME/.velthorne/desktop.json"
export VELTHORNE_DESKTOP_AGENT=$stand_in
# The page's card export makes the stand-in sleep 5 s, then refuse.
export VT_STAND_IN_SLEEP_MS=5000 VT_STAND_IN_SLEEP_FOR=card VT_STAND_IN_STATUS=1
export VT_STAND_IN_STDERR="stand-in: card export refused"
export VELTHORNE_DESKTOP_PROVIDER_PORTS="$p1,$p2"
export VELTHORNE_DESKTOP_GATEWAY_PORTS="$g1,$g2"

# Stand-ins: one named like the agent (must be reaped), one not (must live).
cp "$(command -v sleep)" "$work/bin/velthorne-agent"
cp "$(command -v sleep)" "$work/bin/other-program"
"$work/bin/velthorne-agent" 600 &
agent_pid=$!
"$work/bin/other-program" 600 &
other_pid=$!
printf '  %s\r\n\n+%s\nabc\n0\n' "$agent_pid" "$other_pid" > "$HOME/.velthorne/desktop-agents.pid"

"$exe" >"$work/out.txt" 2>"$work/err.txt" &
app_pid=$!

wait_for() {  # wait_for <pattern> <file>: bounded liveness wait, not a timing check
  for _ in $(seq 1 600); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

check "page loaded and its self-check is listening" wait_for 'SELFTEST {"stage":"ready","pendingAtStart":{"ok":null}}' "$work/out.txt"
check "the page finished its start-up" wait_for 'SELFTEST {"stage":"started"' "$work/out.txt"
# One report of the self-check, its members as JSON texts (one read per report).
source "$(cd "$(dirname "$0")" && pwd)/selftest_report.sh"
field() { printf '%s' "${f[$1]-}"; }
report started problems gateway.running gateway.peer_id gatewayLogs provider.running endpoint version gateway.pid
check "no script error, rejection or warning during start-up" test "$(field problems)" = "[]"
check "the gateway role the page started runs" test "$(field gateway.running)" = "true"
check "its state shows the agent's peer id" test "$(field gateway.peer_id)" = '"12D3KooWStandInGateway"'
check "its log lines are listed" grep -qF 'node up' <<<"$(field gatewayLogs)"
check "the provider was not started" test "$(field provider.running)" = "false"
check "the status bar shows the local API as on" test "$(field endpoint)" = "\"127.0.0.1:$api_port/v1\""
check "the status bar shows the version" test "$(field version)" = '"v0.3.20"'
gateway_pid=$(field gateway.pid)
check "the gateway agent process is alive" kill -0 "$gateway_pid"

check "a chat sent from the Home view came back" wait_for 'SELFTEST {"stage":"chat"' "$work/out.txt"
report chat model answer problems
check "the chat left the choice of the network's model to the gateway" test "$(field model)" = '"velthorne/auto"'
check "the gateway's answer is in the thread" grep -qF 'stand-in gateway heard: hello from the window' <<<"$(field answer)"
check "no script error during the chat" test "$(field problems)" = "[]"

# The window answered while a command waited on its child.
check "the slow card export was answered" wait_for 'SELFTEST {"stage":"lane"' "$work/out.txt"
report lane exportReply exportAt meanwhileOk meanwhileAt
check "its reply is the child's refusal, after the child's 5 s" \
  test "$(field exportReply)" = '{"err": "stand-in: card export refused"}'
check "a get_state sent meanwhile was answered" test "$(field meanwhileOk)" = "true"
check "... before the export" python3 -c 'import sys; assert float(sys.argv[1]) < float(sys.argv[2])' \
  "$(field meanwhileAt)" "$(field exportAt)"

check "the page tried the clipboard and another site" wait_for 'SELFTEST {"stage":"navigation"' "$work/out.txt"
report navigation clipboard pasted stayed
check "a script cannot read the clipboard" grep -q '^"refused' <<<"$(field clipboard)"
check "nor paste from it" test "$(field pasted)" = "false"
check "the window stayed on the app's page" test "$(field stayed)" = "true"
check "the navigation away was refused and said so" \
  grep -qF "velthorne-desktop: refused navigation to http://navigation.invalid/away" "$work/err.txt"

wait "$agent_pid"; agent_status=$?
check "stale agent from the pid file was killed (SIGKILL)" test "$agent_status" -eq 137
check "reaping was reported" grep -qF "reaping stale agent pid $agent_pid from a previous run" "$work/err.txt"
check "process with another name was left alone" kill -0 "$other_pid"
kill "$other_pid" 2>/dev/null; wait "$other_pid" 2>/dev/null
# The stale file was read and deleted; the file now names the running agent only.
check "pid file names only the gateway agent this run started" \
  test "$(cat "$HOME/.velthorne/desktop-agents.pid" 2>/dev/null)" = "$(printf '0\n%s' "$gateway_pid")"

# The window really shows the page: a screenshot of the screen is not blank.
sleep 1
xwd -root -silent | convert xwd:- "$work/screenshot.png"
colours=$(convert "$work/screenshot.png" -format %k info: 2>/dev/null || echo 0)
echo "screenshot: $work/screenshot.png ($colours colours)"
check "screenshot shows more than a blank screen" test "$colours" -gt 16

"$exe" "velthorne:card:AAA" >"$work/second-out.txt" 2>"$work/second-err.txt"
second_status=$?
check "second launch handed over and exited 0" test "$second_status" -eq 0

wait "$app_pid"; app_status=$?
check "first instance ended with status 0" test "$app_status" -eq 0
check "quitting stopped the gateway agent" bash -c "! kill -0 $gateway_pid 2>/dev/null"
check "no agent pid file is left" test ! -e "$HOME/.velthorne/desktop-agents.pid"

done_line=$(grep -F '"stage":"done"' "$work/out.txt" | head -n 1)
echo "self-check: $done_line"
expect() { check "self-check: $1" grep -qF -- "$1" <<<"$done_line"; }
expect '"version":{"ok":"0.3.20"}'
expect '"title":{"ok":"Velthorne"}'
expect '"refused":{"err":"Command plugin:window|set_title not allowed by ACL"}'
expect '"unknown":{"err":"Command no_such_command not found"}'
expect '"badArgs":{"err":"invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"}'
expect '"cardPayload":"velthorne:card:AAA"'
expect '"cardEvents":2'
expect '"cardsTaken":["velthorne:card:AAA"]'
check "window opened at 1000x720, close hid it, the tray item showed it" \
  grep -qF 'SELFTEST-WINDOW {"width":1000,"height":720,"hiddenOnClose":true,"openedFromTray":true}' "$work/out.txt"
check "page of another origin was refused" grep -qF 'SELFTEST-REMOTE {"reply":"{\"err\":\"Command app_version not allowed by ACL\"}"}' "$work/err.txt"

if [[ $fail -ne 0 ]]; then
  echo "--- stdout"; cat "$work/out.txt"; echo "--- stderr"; grep -v '^dbus-daemon' "$work/err.txt"
  exit 1
fi
echo "e2e: all checks passed"
