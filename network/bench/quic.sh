#!/usr/bin/env bash
# The QUIC transport over 127.0.0.1, in one run:
#   quic_bulk_vs_tcp         one stream, QUIC ours->ours (quic-bench) against
#                            TCP+Noise+Yamux ours->ours (p2p-bench), each end
#                            on a CPU of its own; ratio ours/TCP
#   quic_bulk_vs_js          the same QUIC transfer against js->js QUIC
#                            (@chainsafe/libp2p-quic); ratio ours/js
#   quic_handshakes_vs_js    sequential QUIC connection set-ups (handshake, close)
#                            per second, ours->ours against js->js
# Prints one JSON row per line for scripts/bench. Usage: quic.sh [FILTER]
# QUIC_BENCH_BYTES (default 256 MiB), QUIC_BENCH_SETUP_SECONDS (default 3).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
filter=${1:-}
bin=${VELTHORNE_BIN_DIR:-$root/build/release/bin}
qbench=$bin/quic-bench
tbench=$bin/p2p-bench
bytes=${QUIC_BENCH_BYTES:-$((256 << 20))}
setup_secs=${QUIC_BENCH_SETUP_SECONDS:-3}

source "$root/p2p/bench/support/bench_lib.sh"
# A build without the network module has nothing to measure here.
bench_require "$qbench"
ours=("$qbench")
tcp=("$tbench")
js=("${bench_js[@]}" --transport quic)

if wanted quic_bulk_vs_tcp || wanted quic_bulk_vs_js; then
  pin_ours
  measure ours-listen "$quic_addr_re" bytes_per_second ours bulk --bytes "$bytes"
  ours_rate=$result
  if wanted quic_bulk_vs_tcp; then
    [[ -x $tbench ]] || { echo "quic.sh: $tbench not built" >&2; exit 1; }
    measure tcp-listen "$tcp_addr_re" bytes_per_second tcp bulk --bytes "$bytes"
    rate_row quic_bulk_vs_tcp "$ours_rate" "$result"
  fi
  pin_none
  if wanted quic_bulk_vs_js; then
    measure js-listen "$quic_addr_re" bytes_per_second js bulk "$bytes"
    rate_row quic_bulk_vs_js "$ours_rate" "$result"
  fi
fi

wanted quic_handshakes_vs_js && setups_row quic_handshakes_vs_js "$quic_addr_re"
exit 0
