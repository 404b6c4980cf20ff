#!/usr/bin/env bash
# The paths a user takes, with the real velthorne-agent: velthorne-desktop
# under a virtual X server and a private session bus, inside a network
# namespace made here with only loopback (the agents' nodes multicast at
# start), an Ollama stand-in on its standard port and a download server.
# One launch of the desktop serves every check:
#   - sharing resumes at launch (the provider role) and the page starts the
#     gateway role; a chat sent from the Home view goes through the desktop's
#     own gateway to its own provider and the engine's text is rendered;
#   - supervision: the status endpoint read with the launch's token (the
#     endpoint refuses a request without it), a second start while running
#     adds no agent, an agent killed with SIGKILL is seen as exited and the
#     user's next start (the Share view's button) starts a new one;
#   - the engine install dialog: LM Studio from the download server, its
#     progress events in order and the dialog's final state;
#   - quitting leaves no agent and no pid file.
# A missing tool, a display or an agent that does not start is a failure.
#
#   e2e_agent.sh <velthorne-desktop> <velthorne-agent> <work dir>
# Screenshots: <work dir>/chat.png (the Home chat) and <work dir>/install.png.
set -u
exe=$1
agent=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ -z "${VT_E2E_INNER:-}" ]]; then
  for tool in Xvfb xvfb-run dbus-run-session xwd convert python3 curl unshare ip; do
    command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool not found (see scripts/install-deps)"; exit 1; }
  done
  rm -rf "$work"
  mkdir -p "$work"
  inner=(dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@")
  # Root makes the namespace directly; anyone else through a user namespace.
  netns=(unshare -n)
  [[ $(id -u) -eq 0 ]] || netns=(unshare -rn)
  VT_E2E_INNER=1 exec "${netns[@]}" -- sh -c 'ip link set lo up && ip link set lo multicast on &&
    ip route add 224.0.0.0/4 dev lo && exec "$@"' sh "${inner[@]}"
  echo "FAIL: could not make a loopback-only network namespace"
  exit 1
fi

# Inside: nothing but loopback, or the agents must not run.
if ip -o link show | grep -v ': lo:' | grep -q .; then
  echo "FAIL: the namespace has interfaces besides loopback"; ip -o link show; exit 1
fi

fail=0
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

export HOME=$work/home
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export VELTHORNE_DESKTOP_SELFTEST=agent
export VELTHORNE_DESKTOP_SELFTEST_SIGNALS=$work/signals
export VELTHORNE_DESKTOP_AGENT=$agent
export NO_AT_BRIDGE=1
mkdir -p "$HOME/.velthorne" "$VELTHORNE_DESKTOP_SELFTEST_SIGNALS"

python3 "$here/e2e_servers.py" "$work" >"$work/servers.txt" 2>&1 &
servers_pid=$!
for _ in $(seq 1 300); do [[ -s $work/servers.json ]] && break; sleep 0.1; done
download_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["download"])' "$work/servers.json" 2>/dev/null)
if [[ -z $download_port ]]; then
  echo "FAIL: the test's servers did not start"; cat "$work/servers.txt"; exit 1
fi
export VELTHORNE_DESKTOP_TEST_VENDOR_SITE=http://127.0.0.1:$download_port

# The provider's identity exists before the launch, so the settings can name
# it as the bootstrap peer of both roles (a fresh namespace: the standard
# ports are free).
provider_id=$("$agent" --identity "$HOME/.velthorne/desktop-provider.key" peer-id 2>"$work/peer-id.err")
if [[ -z $provider_id ]]; then
  echo "FAIL: velthorne-agent peer-id did not run"; cat "$work/peer-id.err"; exit 1
fi
api_port=16527
cat >"$HOME/.velthorne/desktop.json" <<EOF
{"bootstraps": ["/ip4/127.0.0.1/tcp/4111/p2p/$provider_id"], "gateway_port": $api_port,
 "sharing_enabled": true, "resume_on_launch": true, "schema_version": 2}
EOF
chmod 0755 "$HOME/.velthorne"  # as an older install left it

"$exe" >"$work/out.txt" 2>"$work/err.txt" &
app_pid=$!

wait_for() {  # wait_for <pattern> <file> [tenths]: bounded liveness wait, not a timing check
  for _ in $(seq 1 "${3:-1800}"); do
    grep -qF -- "$1" "$2" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || { grep -qF -- "$1" "$2" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}
source "$here/selftest_report.sh"
field() { printf '%s' "${f[$1]-}"; }
children() { ps -o pid=,comm= --ppid "$app_pid" 2>/dev/null | awk '$2 == "velthorne-agent" { print $1 }' | sort; }
shot() { xwd -root -silent | convert xwd:- "$work/$1.png" && echo "screenshot: $work/$1.png"; }

check "the data folder was made private at start-up" \
  wait_for "made $HOME/.velthorne private (mode 0755 -> 0700)" "$work/err.txt" 100
check "both agent roles came up" wait_for 'SELFTEST {"stage":"agents"' "$work/out.txt"
report agents provider.running provider.peer_id provider.pid gateway.running gateway.peer_id gateway.pid problems
check "sharing resumed at launch: the provider runs" test "$(field provider.running)" = "true"
check "the page started the gateway" test "$(field gateway.running)" = "true"
check "the provider is the node of the identity made before the launch" test "$(field provider.peer_id)" = "\"$provider_id\""
provider_pid=$(field provider.pid)
gateway_pid=$(field gateway.pid)
check "the agents are the desktop's children" test "$(children | tr '\n' ' ')" = "$(printf '%s\n' "$provider_pid" "$gateway_pid" | sort | tr '\n' ' ')"

check "a chat from the Home view was answered" wait_for 'SELFTEST {"stage":"chat"' "$work/out.txt" 3000
report chat model answer problems
check "the chat left the choice of the model to the gateway" test "$(field model)" = '"velthorne/auto"'
check "the gateway chose the engine's model" grep -qF 'fake-echo:1b' <<<"$(field answer)"
check "the engine's text is rendered in the thread" grep -qF 'Hello from the fake engine: hello from the window' <<<"$(field answer)"
check "no script error up to the chat" test "$(field problems)" = "[]"
shot chat
touch "$VELTHORNE_DESKTOP_SELFTEST_SIGNALS/chat-shot"

check "supervision checks reported" wait_for 'SELFTEST {"stage":"supervise"' "$work/out.txt"
report supervise snapshotPeer providerPeer again pidBefore pidAfter runningAfter
check "the status endpoint, read with the token, is the provider's" test "$(field snapshotPeer)" = "$(field providerPeer)"
status_code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9464/status)
check "the status endpoint refuses a request without the token (got $status_code)" test "$status_code" = 401
check "a second start while running succeeds" test "$(field again)" = '{"ok": null}'
check "... and keeps the same agent" test "$(field pidAfter)" = "$(field pidBefore)"
check "... which still runs" test "$(field runningAfter)" = "true"
check "no second provider was started" grep -qF "the provider agent is already running (pid $provider_pid); not starting another" "$work/err.txt"
check "still one provider and one gateway" test "$(children | wc -l)" -eq 2
kill -KILL "$provider_pid"

check "the killed agent was seen and restarted by the next start" wait_for 'SELFTEST {"stage":"restarted"' "$work/out.txt"
report restarted exited offText onText pid
check "the killed agent shows as exited by SIGKILL" test "$(field exited)" = '"exited: signal: 9 (SIGKILL)"'
check "the Share view offered to start sharing" test "$(field offText)" = '"Start sharing"'
check "after the click it offers to stop" test "$(field onText)" = '"Stop sharing"'
new_provider=$(field pid)
check "a new provider runs" kill -0 "$new_provider"
check "... other than the killed one" test "$new_provider" != "$provider_pid"
check "the pid file names the running agents" \
  test "$(cat "$HOME/.velthorne/desktop-agents.pid")" = "$(printf '%s\n%s' "$new_provider" "$gateway_pid")"

check "the install dialog finished" wait_for 'SELFTEST {"stage":"install"' "$work/out.txt" 1800
report install events body log actions barHidden problems
check "the progress events came in order" python3 - "$(field events)" <<'EOF'
import json, re, sys
events = json.loads(sys.argv[1])
for e in events:
    assert e.get("engine") == "lm-studio", e
    assert list(e)[:3] == ["engine", "kind", "message"], e
steps = [(e["kind"], e["message"]) for e in events if not (e["kind"] == "download" and e.get("percent", 100) < 100)]
want = [("phase", "downloading"), ("download", "download complete"),
        ("log", "LM-Studio.AppImage: no published checksum, not verified beyond its HTTPS download"),
        ("phase", "installing"), ("phase", "launching the AppImage"), ("log", "LM Studio launched"),
        ("phase", "starting the lm-studio server"),
        ("done", "LM Studio installed. Velthorne started its local server on :1234 (via the bundled `lms` CLI) and it answers.")]
assert steps == want, steps
growing = [e for e in events if e["kind"] == "download" and e.get("percent", 100) < 100]
assert growing, "no progress while the download ran"
percents = [e["percent"] for e in growing]
assert percents == sorted(percents), percents
for e in growing:
    assert re.fullmatch(r"\d+% · \S+ \S+ of 2\.0 MB · \S+ \S+/s · .+", e["message"]), e["message"]
first = events.index(growing[0])
assert events[first - 1]["message"] == "downloading" and events[first + len(growing)]["message"] == "download complete"
EOF
check "the dialog ends in its done state" \
  test "$(field body)" = '"done LM Studio installed. Velthorne started its local server on :1234 (via the bundled `lms` CLI) and it answers."'
check "its log ends with the closing line" grep -qF '✓ LM Studio installed. Velthorne started its local server' <<<"$(field log)"
check "its bar is hidden and it offers Done" test "$(field barHidden) $(field actions)" = 'true ["Done"]'
check "no script error up to the end of the install" test "$(field problems)" = "[]"
shot install
touch "$VELTHORNE_DESKTOP_SELFTEST_SIGNALS/install-shot"

wait "$app_pid"; app_status=$?
check "the desktop quit with status 0" test "$app_status" -eq 0
check "quitting left no agent" bash -c "! kill -0 $new_provider 2>/dev/null && ! kill -0 $gateway_pid 2>/dev/null"
check "no agent pid file is left" test ! -e "$HOME/.velthorne/desktop-agents.pid"

kill "$servers_pid" 2>/dev/null
# LM Studio's "server" is the servers' process; nothing else was started.
wait "$servers_pid" 2>/dev/null
if [[ $fail -ne 0 ]]; then
  echo "--- stdout"; cat "$work/out.txt"; echo "--- stderr"; grep -v '^dbus-daemon' "$work/err.txt" | tail -n 200
  exit 1
fi
echo "e2e (real agent): all checks passed"
