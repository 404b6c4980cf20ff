#!/usr/bin/env bash
# NAT test rig: a small internet in network namespaces (root, iproute2, nftables).
#
#                        "public" segment  PUB=11.0.0.0/24 (bridge br0 in ns "pub")
#        relay 11.0.0.10      s 11.0.0.20      ra wan 11.0.0.101     rb wan 11.0.0.102
#                                              ra lan 10.0.1.1/24    rb lan 10.0.2.1/24
#                                              a      10.0.1.2       b      10.0.2.2
#
#   relay, s   public hosts (no default route: they only see the public segment)
#   ra, rb     routers: forwarding on, nftables masquerade on "wan" (the source
#              port is kept, like most home NATs), inbound traffic that matches
#              no connection is not forwarded to the LAN
#   a, b       hosts behind ra / rb, default route via their router
#   optional   miniupnpd (IGD, UPnP only) on ra and/or rb, LAN side only
#
# The public segment uses a non-special range on purpose: miniupnpd refuses to
# map ports on a WAN address from a reserved range, and AutoNAT servers refuse
# to dial one. It exists only inside the rig's namespaces, which have no link to
# the host's network, so nothing leaves the machine. RIG_PUB=x.y.z changes it.
#
# Usage (root):
#   rig.sh check                  exit 0 if namespaces and nftables work here,
#                                 else print why and exit 77 (tests: skip)
#   rig.sh up [--upnp a|b|ab]     build a rig, print shell assignments to eval:
#                                   eval "$(tests/nat/rig.sh up --upnp a)"
#                                 RIG_NAME, RIG_DIR (state and logs),
#                                 RIG_NS_<HOST> (namespace), RIG_IP_<HOST>
#                                 for HOST in PUB RELAY S RA RB A B, plus
#                                 RIG_IP_RA_LAN/RIG_IP_RB_LAN, RIG_UPNP_A/B=1
#                                 when miniupnpd runs there
#   rig.sh exec NAME HOST CMD...  run CMD in HOST's namespace (HOST: relay s ra rb a b pub)
#   rig.sh upnp-list NAME ROUTER  the router's port forwards (nft DNAT rules
#                                 miniupnpd added), one "proto port -> ip:port" a line
#   rig.sh down NAME              stop every process in the rig's namespaces,
#                                 delete them and the state dir
#   rig.sh run [--upnp X] -- CMD  up, run CMD with the RIG_* variables exported,
#                                 down on every way out; exit status of CMD
#   rig.sh cleanup [--all]        down rigs whose owner process is gone (--all:
#                                 every rig of this prefix)
#
# Names: namespaces are "<RIG_NAME>-<host>", RIG_NAME = ${RIG_PREFIX:-vnr}<pid>,
# unique per run. The owner of a rig is the process that ran "up" (its parent)
# or "run" itself; "cleanup" uses it. State: ${RIG_STATE:-/run/velthorne-natrig}/<name>.
set -euo pipefail

PREFIX=${RIG_PREFIX:-vnr}
STATE_ROOT=${RIG_STATE:-/run/velthorne-natrig}
PUB=${RIG_PUB:-11.0.0}
HOSTS=(pub relay s ra rb a b)

die() { echo "rig: $*" >&2; exit 1; }

ns() { echo "$1-$2"; }

# Reasons the rig cannot run here, empty when it can.
why_not() {
  [[ $(id -u) -eq 0 ]] || { echo "needs root"; return; }
  command -v ip >/dev/null || { echo "needs iproute2 (ip)"; return; }
  command -v nft >/dev/null || { echo "needs nftables (nft)"; return; }
  local probe="${PREFIX}probe$$"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "cannot create network namespaces"
    return
  fi
  local ok=1
  ip netns exec "$probe" nft add table ip rigprobe 2>/dev/null || ok=0
  ip -n "$probe" link add v0 type veth peer name v1 2>/dev/null || ok=0
  ip netns del "$probe" 2>/dev/null || true
  [[ $ok -eq 1 ]] || echo "nftables or veth not usable inside a namespace"
}

# Pids of processes in the given namespaces (one pass over /proc: "ip netns
# pids" scans it once per namespace).
pids_in() {
  [[ $# -gt 0 ]] || return 0
  local inodes
  inodes=$(stat -L -c 'net:[%i]' "${@/#//run/netns/}" 2>/dev/null | paste -sd'|') || return 0
  [[ -n $inodes ]] || return 0
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/net' -printf '%l %h\n' 2>/dev/null |
    awk -v want="$inodes" 'BEGIN { n = split(want, w, "|"); for (i = 1; i <= n; i++) ok[w[i]] = 1 }
      ($1 in ok) { split($2, p, "/"); print p[3] }' || true
}

down() {
  local name=$1 h n pids
  [[ $name == "$PREFIX"* ]] || die "not a rig name: $name"
  local present=()
  for h in "${HOSTS[@]}"; do
    n=$(ns "$name" "$h")
    [[ -e /run/netns/$n ]] && present+=("$n")
  done
  # Processes still inside keep a namespace alive: stop them first.
  pids=$(pids_in "${present[@]}")
  if [[ -n $pids ]]; then
    kill $pids 2>/dev/null || true
    for _ in $(seq 1 20); do
      pids=$(pids_in "${present[@]}")
      [[ -z $pids ]] && break
      sleep 0.1
    done
    [[ -n $pids ]] && kill -9 $pids 2>/dev/null || true
  fi
  if [[ ${#present[@]} -gt 0 ]]; then
    printf 'netns del %s\n' "${present[@]}" | ip -force -batch - 2>/dev/null || true
  fi
  rm -rf "${STATE_ROOT:?}/$name"
}

start_upnp() {
  local name=$1 r=$2 lan=$3 dir=$4
  local n; n=$(ns "$name" "r$r")
  command -v miniupnpd >/dev/null || die "miniupnpd not installed (Debian: miniupnpd-nftables)"
  # miniupnpd only adds rules: its table and chains must exist.
  cat >"$dir/miniupnpd-$r.nft" <<'NFT'
table inet miniupnpd {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
NFT
  ip netns exec "$n" nft -f "$dir/miniupnpd-$r.nft"
  cat >"$dir/miniupnpd-$r.conf" <<EOF
ext_ifname=wan
listening_ip=lan
http_port=0
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
notify_interval=30
clean_ruleset_interval=600
uuid=$(cat /proc/sys/kernel/random/uuid)
upnp_table_name=miniupnpd
upnp_nat_table_name=miniupnpd
lease_file=$dir/miniupnpd-$r.leases
allow 1024-65535 $lan.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
  ip netns exec "$n" miniupnpd -f "$dir/miniupnpd-$r.conf" -d -4 -P "$dir/miniupnpd-$r.pid" \
    >"$dir/miniupnpd-$r.log" 2>&1 &
  echo $! >"$dir/miniupnpd-$r.pid.launch"
  # Ready once the SSDP socket is bound.
  local i
  for i in $(seq 1 50); do
    if ip netns exec "$n" ss -lun 2>/dev/null | grep -q ':1900 '; then return 0; fi
    kill -0 "$(cat "$dir/miniupnpd-$r.pid.launch")" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/miniupnpd-$r.log" >&2
  return 1
}

up() {
  local upnp="" owner=$1; shift
  while [[ $# -gt 0 ]]; do
    case $1 in
      --upnp) upnp=${2:-}; shift 2 ;;
      *) die "up: unknown option $1" ;;
    esac
  done
  local reason; reason=$(why_not)
  [[ -z $reason ]] || { echo "rig: $reason" >&2; exit 77; }
  local name="$PREFIX$$"
  [[ -e /run/netns/$(ns "$name" pub) ]] && name="$PREFIX$$x$RANDOM"
  local dir="$STATE_ROOT/$name"
  mkdir -p "$dir"
  echo "$owner" >"$dir/owner"
  # Any way out before the end takes the half-built rig down.
  building=$name
  trap 'down "$building"' EXIT
  # Few processes: one "ip -batch" per namespace (each ip call is slow on a
  # loaded machine).
  local h
  for h in "${HOSTS[@]}"; do echo "netns add $(ns "$name" "$h")"; done | ip -batch -
  declare -A cmds=()
  for h in "${HOSTS[@]}"; do cmds[$h]="link set lo up"$'\n'; done
  cmds[pub]+="link add br0 type bridge"$'\n'"link set br0 up"$'\n'
  # Public hosts and router WAN sides on the bridge.
  local pair host dev addr
  for pair in relay:eth0:10 s:eth0:20 ra:wan:101 rb:wan:102; do
    IFS=: read -r host dev addr <<<"$pair"
    cmds[pub]+="link add p-$host type veth peer name $dev netns $(ns "$name" "$host")"$'\n'
    cmds[pub]+="link set p-$host master br0 up"$'\n'
    cmds[$host]+="addr add $PUB.$addr/24 dev $dev"$'\n'"link set $dev up"$'\n'
  done
  # Private sides.
  local lan
  for pair in a:1 b:2; do
    IFS=: read -r host lan <<<"$pair"
    cmds[r$host]+="link add lan type veth peer name eth0 netns $(ns "$name" "$host")"$'\n'
    cmds[r$host]+="addr add 10.0.$lan.1/24 dev lan"$'\n'"link set lan up"$'\n'
    cmds[$host]+="addr add 10.0.$lan.2/24 dev eth0"$'\n'"link set eth0 up"$'\n'
    cmds[$host]+="route add default via 10.0.$lan.1"$'\n'
  done
  # Creators first: a veth end must exist before it is configured.
  for h in pub ra rb relay s a b; do printf '%s' "${cmds[$h]}" | ip -n "$(ns "$name" "$h")" -batch -; done
  local r
  for host in a b; do
    r=$(ns "$name" "r$host")
    # Inbound traffic that matches no connection (and no UPnP forward) stops here.
    cat >"$dir/router-$host.nft" <<'NFT'
table ip nat {
  chain post {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade
  }
}
table ip fw {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" accept
    ct status dnat accept
  }
}
NFT
    ip netns exec "$r" sh -ec "sysctl -qw net.ipv4.ip_forward=1; nft -f '$dir/router-$host.nft'"
  done
  local u=""
  if [[ $upnp == *a* ]]; then start_upnp "$name" a 10.0.1 "$dir"; u+="RIG_UPNP_A=1"$'\n'; fi
  if [[ $upnp == *b* ]]; then start_upnp "$name" b 10.0.2 "$dir"; u+="RIG_UPNP_B=1"$'\n'; fi
  trap - EXIT
  {
    echo "RIG_NAME=$name"
    echo "RIG_DIR=$dir"
    for h in "${HOSTS[@]}"; do echo "RIG_NS_${h^^}=$(ns "$name" "$h")"; done
    echo "RIG_IP_RELAY=$PUB.10"
    echo "RIG_IP_S=$PUB.20"
    echo "RIG_IP_RA=$PUB.101"
    echo "RIG_IP_RB=$PUB.102"
    echo "RIG_IP_RA_LAN=10.0.1.1"
    echo "RIG_IP_RB_LAN=10.0.2.1"
    echo "RIG_IP_A=10.0.1.2"
    echo "RIG_IP_B=10.0.2.2"
    printf '%s' "$u"
  } | tee "$dir/env"
}

upnp_list() {
  local name=$1 r=$2
  # DNAT rules miniupnpd put in its prerouting chain, e.g.
  #   iif "wan" @nh,72,8 0x6 th dport 4001 dnat ip to 10.0.1.2:4001
  # (0x6 TCP, 0x11 UDP) printed as "tcp 4001 -> 10.0.1.2:4001".
  ip netns exec "$(ns "$name" "r$r")" nft list chain inet miniupnpd prerouting_miniupnpd 2>/dev/null |
    sed -nE 's/.*@nh,72,8 (0x6|0x11) th dport ([0-9]+) dnat (ip )?to ([0-9.]+:[0-9]+).*/\1 \2 -> \4/p' |
    sed -e 's/^0x6 /tcp /' -e 's/^0x11 /udp /'
}

cleanup() {
  local all=${1:-} d name owner
  [[ -d $STATE_ROOT ]] || STATE_ROOT=$STATE_ROOT
  # Rigs with a state dir.
  for d in "$STATE_ROOT"/"$PREFIX"*; do
    [[ -d $d ]] || continue
    name=$(basename "$d")
    owner=$(cat "$d/owner" 2>/dev/null || echo 0)
    if [[ $all == --all ]] || ! kill -0 "$owner" 2>/dev/null; then
      down "$name"
      echo "rig: removed $name"
    fi
  done
  # Namespaces whose state dir is gone (a killed "up").
  local n
  for n in $(ip netns list | awk '{print $1}' | grep -E "^${PREFIX}[0-9x]+-pub$" || true); do
    name=${n%-pub}
    [[ -d $STATE_ROOT/$name ]] && continue
    down "$name"
    echo "rig: removed $name"
  done
}

cmd=${1:-}
[[ -n $cmd ]] || { sed -n '2,45p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
shift
case $cmd in
  check)
    reason=$(why_not)
    if [[ -n $reason ]]; then echo "rig: $reason" >&2; exit 77; fi
    ;;
  up) up "$PPID" "$@" ;;
  down) [[ $# -eq 1 ]] || die "usage: down NAME"; down "$1" ;;
  exec)
    [[ $# -ge 3 ]] || die "usage: exec NAME HOST CMD..."
    name=$1 host=$2; shift 2
    exec ip netns exec "$(ns "$name" "$host")" "$@"
    ;;
  upnp-list) [[ $# -eq 2 ]] || die "usage: upnp-list NAME a|b"; upnp_list "$1" "$2" ;;
  run)
    opts=()
    while [[ $# -gt 0 && $1 != -- ]]; do opts+=("$1"); shift; done
    [[ ${1:-} == -- ]] && shift
    [[ $# -gt 0 ]] || die "usage: run [--upnp X] -- CMD..."
    env_text=$(up "$$" "${opts[@]}") || exit $?
    eval "$env_text"
    trap 'down "$RIG_NAME"' EXIT
    trap 'exit 130' INT TERM
    set -a; eval "$env_text"; set +a
    rc=0
    "$@" || rc=$?
    exit $rc
    ;;
  cleanup) cleanup "${1:-}" ;;
  *) die "unknown command $cmd (check, up, exec, upnp-list, down, run, cleanup)" ;;
esac
