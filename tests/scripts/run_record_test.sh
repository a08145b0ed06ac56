#!/usr/bin/env bash
# scripts/run removes the stand-in folder a killed run left only when the
# record names one inside TMPDIR, whatever characters TMPDIR holds: a folder
# that a pattern made of TMPDIR would match stays.
set -euo pipefail
run=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# As root, each run has a network namespace of its own: the free port picked
# below is then nobody else's when the stand-in takes it (other tests at the
# same time open connections from that range).
isolated=()
if [[ $EUID -eq 0 ]] && unshare --net true 2>/dev/null; then
  isolated=(unshare --net sh -c 'ip link set lo up && exec "$@"' isolated)
fi

# TMPDIR, then a folder outside it that an unquoted pattern of TMPDIR matches.
cases=("a.b aXb" "a+ aa" "c[d] cd")
for case in "${cases[@]}"; do
  read -r tmp decoy <<<"$case"
  home="$work/$decoy-home"
  mkdir -p -m 700 "$home/runtime" "$home/data"
  mkdir -p "$work/$tmp" "$work/$decoy"
  outside="$work/$decoy/tenvar-stand-in.abc123"
  inside="$work/$tmp/tenvar-stand-in.def456"
  mkdir "$outside" "$inside"
  for dir in "$outside" "$inside"; do
    (umask 077 && printf "dir %s\n" "$dir" >"$home/runtime/tenvar-road.run")
    port=$(node -e "const s = require('net').createServer().listen(0, '127.0.0.1', () => {
      console.log(s.address().port); s.close(); });")
    if ! HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" \
      TMPDIR="$work/$tmp" DISPLAY=:0 TENVAR_STAND_IN_PORT="$port" \
      TENVAR_REGISTRATION_TOKEN=token "${isolated[@]}" "$run" --app /bin/true >"$home/run.log" 2>&1; then
      echo "TMPDIR '$tmp': scripts/run failed:" >&2
      cat "$home/run.log" >&2
      failed=1
    fi
  done
  if [[ ! -d "$outside" ]]; then
    echo "TMPDIR '$tmp': $outside, outside TMPDIR, was removed" >&2
    failed=1
  fi
  if [[ -d "$inside" ]]; then
    echo "TMPDIR '$tmp': $inside, inside TMPDIR, was left" >&2
    failed=1
  fi
done
((failed == 0)) && echo "all cases passed"
exit "$failed"
