#!/bin/bash
# Whole-process flood: failed logins from COUNT distinct IPv6 addresses (all in one /64)
# appended to a collector file while the real daemon reads it. Reports the daemon's peak
# resident memory (VmHWM) and lines per second, and whether the /64 was blocked.
#
# Run by hand, as root (mount and network namespaces; observe mode, no firewall touched):
#   bench/flood_rss.sh [COUNT] [IPV6_PREFIX] [QUELLIS_BINARY]
#   bench/flood_rss.sh 10000000 64 build/quellis
#
# The daemon runs with its fixed paths (/etc/quellis, /var/lib, /var/log, /run) bound to a
# temp tree, as the end-to-end sandbox does. Its end is seen by a closing burst from one
# IPv4 address, which must be blocked once every flood line before it has been read.
set -euo pipefail

COUNT=${1:-10000000}
PREFIX=${2:-64}
BIN=$(readlink -f "${3:-build/quellis}")
SENTINEL=203.0.113.250
TIMEOUT_S=${FLOOD_TIMEOUT_S:-3600}

[[ $(id -u) == 0 ]] || { echo "flood_rss: needs root" >&2; exit 2; }
[[ -x $BIN ]] || { echo "flood_rss: no binary at $BIN" >&2; exit 2; }

T=$(mktemp -d /tmp/quellis-flood.XXXXXX)
DAEMON=
cleanup() {
  if [[ -n $DAEMON ]] && kill -0 "$DAEMON" 2>/dev/null; then
    kill -TERM "$DAEMON" 2>/dev/null || true
    wait "$DAEMON" 2>/dev/null || true
  fi
  rm -rf "$T"
}
trap cleanup EXIT

mkdir -p "$T"/.overlay/etc-up "$T"/.overlay/etc-work "$T"/etc/quellis/rules.d \
  "$T"/var/lib/quellis "$T"/var/log/quellis "$T"/var/log/flood "$T"/run "$T"/opt
: > "$T"/etc/quellis/allowlist
: > "$T"/var/log/flood/auth.log
cat > "$T"/etc/quellis/rules.d/ssh_bruteforce.yaml <<'EOF'
rule_id: ssh_bruteforce
priority: 100
when:
  events: [auth_fail]
match:
  threshold: 5
  window: 5m
then:
  action: block
  ttl: 1h
EOF
cat > "$T"/etc/quellis/config.yaml <<EOF
mode: observe
paths:
  allowlist: /etc/quellis/allowlist
  rules: /etc/quellis/rules.d
collectors:
  - type: file
    path: /var/log/flood/auth.log
    source_type: auth
    enabled: true
safety:
  max_blocks_per_minute: 100
  ipv6_prefix: $PREFIX
syslog:
  mode: none
EOF

SETUP='set -e
T=$1; shift
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/.overlay/etc-up,workdir=$T/.overlay/etc-work" /etc
mkdir -p /etc/quellis
mount --bind "$T/etc/quellis" /etc/quellis
mount --bind "$T/var/lib" /var/lib
mount --bind "$T/var/log" /var/log
mount --bind "$T/opt" /opt
mount --bind "$T/run" /run
cd "$T"
export TZ=UTC LC_ALL=C
exec "$@"'

LOG="$T"/daemon.out
: > "$LOG"
# unshare execs the shell, which execs the daemon: $! is the daemon's process id.
unshare --mount --net -- /bin/sh -c "$SETUP" flood "$T" "$BIN" start \
  --config /etc/quellis/config.yaml > "$LOG" 2>&1 &
DAEMON=$!

wait_for() {  # pattern, seconds
  local deadline=$((SECONDS + $2))
  until grep -q -- "$1" "$LOG"; do
    if ! kill -0 "$DAEMON" 2>/dev/null; then
      echo "flood_rss: daemon ended early:" >&2
      cat "$LOG" >&2
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "flood_rss: timed out waiting for '$1'" >&2
      tail -20 "$LOG" >&2
      exit 1
    fi
    sleep 0.2
  done
}

status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$DAEMON/status"; }

# Collectors start after the daemon has taken the file's end as its read position.
wait_for "collector" 30
IDLE_KB=$(status_kb VmRSS)

START_NS=$(date +%s%N)
python3 - "$T/var/log/flood/auth.log" "$COUNT" "$SENTINEL" <<'EOF'
import sys
path, count, sentinel = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fmt = "Dec 13 06:00:00 host sshd[4242]: Failed password for root from 2001:db8:1:2::{:x}:{:x} port 22 ssh2\n"
batch = 100_000
with open(path, "a", buffering=1 << 20) as out:
    for start in range(0, count, batch):
        out.write("".join(fmt.format(i >> 16, i & 0xffff)
                          for i in range(start, min(start + batch, count))))
        out.flush()
    for _ in range(5):
        out.write("Dec 13 06:00:01 host sshd[4243]: Failed password for root from "
                  + sentinel + " port 22 ssh2\n")
EOF
WRITTEN_NS=$(date +%s%N)

wait_for "BLOCKED $SENTINEL " "$TIMEOUT_S"
END_NS=$(date +%s%N)
HWM_KB=$(status_kb VmHWM)
RSS_KB=$(status_kb VmRSS)

LINES=$((COUNT + 5))
ELAPSED_MS=$(((END_NS - START_NS) / 1000000))
echo "lines:            $LINES (ipv6_prefix $PREFIX)"
echo "write time:       $(((WRITTEN_NS - START_NS) / 1000000)) ms"
echo "processing time:  $ELAPSED_MS ms"
echo "lines/s:          $((LINES * 1000 / (ELAPSED_MS > 0 ? ELAPSED_MS : 1)))"
echo "RSS idle:         $((IDLE_KB / 1024)) MB"
echo "RSS at end:       $((RSS_KB / 1024)) MB"
echo "peak RSS (VmHWM): $((HWM_KB / 1024)) MB (goal <= 256 MB)"
grep -E "Hit table full" "$LOG" | head -1 || true
echo "blocks:"
grep -E "BLOCKED" "$LOG" | sed 's/^/  /' | head -5
if [[ $PREFIX == 64 ]]; then
  if grep -q "BLOCKED 2001:db8:1:2::/64 " "$LOG" &&
     grep -q '"2001:db8:1:2::/64"' "$T"/var/lib/quellis/blocks.json; then
    echo "the /64 is blocked (log and blocks.json)"
  else
    echo "FAIL: the /64 was not blocked" >&2
    exit 1
  fi
fi
if ((HWM_KB > 256 * 1024)); then
  echo "FAIL: peak RSS above 256 MB" >&2
  exit 1
fi
