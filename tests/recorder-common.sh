# SPDX-License-Identifier: LicenseRef-Proprietary
# Helpers of the cache-recorder tests, sourced with $prog set to the
# program: a private temporary folder, pass/fail counting, and runs of the
# program with a time limit.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/check-recorder.XXXXXX")
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# The viewer counts frames instead of opening a window.
unset DISPLAY WAYLAND_DISPLAY

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# float comparison: fle A B  ->  A <= B
fle() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }

# Runs the program with a time limit; leaves stdout in $tmp/$1.out, stderr
# in $tmp/$1.err and the exit status in $tmp/$1.rc.
run() {
  name="$1"; shift
  ( timeout -s KILL 60 "$prog" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" < /dev/null
    echo $? >"$tmp/$name.rc" ) &
  pids="$pids $!"
}

# Waits until a line matching $2 appears in $tmp/$1.out (at most $3 s).
wait_for() {
  i=0
  while [ $i -lt $(($3 * 10)) ]; do
    grep -q "$2" "$tmp/$1.out" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

show() {
  echo "--- $1: stdout"; cat "$tmp/$1.out"
  echo "--- $1: stderr"; cat "$tmp/$1.err"
}

# expect_usage NAME PATTERN ARGS...
expect_usage() {
  name="$1"; pattern="$2"; shift 2
  timeout -s KILL 30 "$prog" --output "$tmp/usage" "$@" \
    >"$tmp/usage.out" 2>"$tmp/usage.err" < /dev/null
  rc=$?
  if [ $rc -ne 2 ]; then
    fail "$name: exit status $rc, expected 2"; show usage
  elif ! grep -q "^cache-recorder: .*$pattern" "$tmp/usage.err"; then
    fail "$name: message does not say '$pattern'"; show usage
  elif [ -e "$tmp/usage" ]; then
    fail "$name: output directory created despite the error"
  else
    pass "$name: $(head -n 1 "$tmp/usage.err")"
  fi
}

