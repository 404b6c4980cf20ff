# The self-test's report lines: `report <stage> <member paths...>` prints the
# stage's report and fills f[path] with each member's JSON value. Reads the
# output in $work/out.txt.
declare -A f
report() {  # report <stage> <member paths...>: fills f[path] from that stage's report
  local line
  line=$(grep -F "SELFTEST {\"stage\":\"$1\"" "$work/out.txt" | head -n 1 | sed 's/^SELFTEST //')
  echo "$1: ${line:0:2000}"
  shift
  while IFS=$'\t' read -r k v; do f[$k]=$v; done < <(python3 -c '
import json, sys
d = json.loads(sys.argv[1]) if sys.argv[1] else {}
for path in sys.argv[2:]:
    v = d
    for k in path.split("."):
        v = v.get(k) if isinstance(v, dict) else None
    print(path + "\t" + json.dumps(v, ensure_ascii=False))' "$line" "$@")
}
