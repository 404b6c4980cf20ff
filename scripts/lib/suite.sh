# Sourced by the test suites' run scripts (tests/*/run).
#
# suite_cannot_run REASON: the suite cannot set itself up here (not root, no
# network namespace, a tool missing). Exits 77, which scripts/test reports as
# skipped; with CI=true it exits 1 instead, since CI must run every suite.
suite_cannot_run() {
  local name=${SUITE_NAME:-$(basename "$(dirname "$0")")}
  if [[ ${CI:-} == true ]]; then
    echo "$name: cannot run: $1 (CI=true: a suite that cannot run fails)" >&2
    exit 1
  fi
  echo "$name: skipped: $1" >&2
  [[ -n ${VELTHORNE_SKIP_FILE:-} ]] && printf '%s\n' "$1" >"$VELTHORNE_SKIP_FILE"
  exit 77
}

# node_reporters: node --test arguments that keep the console output and, when
# scripts/test asks for it (VELTHORNE_TAP_FILE), also write tap for its summary.
node_reporters() {
  if [[ -n ${VELTHORNE_TAP_FILE:-} ]]; then
    printf '%s\n' --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=tap "--test-reporter-destination=$VELTHORNE_TAP_FILE"
  fi
}

# npm_packages DIR NAME: installs DIR's pinned packages when its node_modules is
# missing or older than its package-lock.json. The interop, NAT and system
# suites share tests/interop's packages and may start side by side, so one
# install at a time under a lock; a waiter then finds them in place. NAME
# prefixes the failure line.
npm_packages() (
  cd "$1" || exit 1
  exec 8>node_modules.lock
  flock 8
  [[ -f node_modules/.package-lock.json && ! package-lock.json -nt node_modules/.package-lock.json ]] && exit 0
  log=$(mktemp)
  if ! npm ci --no-audit --no-fund --loglevel=error >"$log" 2>&1; then
    echo "$2: npm ci in $(basename "$(dirname "$PWD")")/$(basename "$PWD") failed:" >&2
    tail -n 30 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
)
