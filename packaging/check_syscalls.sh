#!/usr/bin/env bash
# Usage: packaging/check_syscalls.sh [BINARY] [UNIT]
#
# Runs the server (default: the optimised build) under strace while a bounded
# set of requests runs against it over loopback: every route, form posts,
# pictures drawn on the network threads and off them, concurrent clients.
# Then checks what it did against what the unit allows, since no test here
# can boot systemd to try the unit itself:
#   - every system call against the unit's SystemCallFilter= groups,
#   - every socket's address family against RestrictAddressFamilies=,
#   - every bound port against SocketBindAllow=.
# Prints one line per system call and exits non-zero if any is refused.
#
# As root it runs in a private network namespace (its own loopback), so that
# port 3000 cannot clash with another server on the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-$here/../build/release/bin/fiocco}
unit=${2:-$here/fiocco.service.in}
binary=$(realpath "$binary")
unit=$(realpath "$unit")

if [[ ${FIOCCO_PRIVATE_NET:-} != 1 && $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
  FIOCCO_PRIVATE_NET=1 exec unshare --net -- "$0" "$binary" "$unit"
fi
if [[ ${FIOCCO_PRIVATE_NET:-} == 1 ]]; then
  ip link set lo up
fi

work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# -C: the summary (-c) and the calls with their arguments, both in one file.
strace -f -C -qq -o "$work/trace" -- "$binary" >"$work/stdout" 2>"$work/stderr" &
server=$!
base=http://127.0.0.1:3000
for _ in $(seq 100); do
  curl -s -o /dev/null "$base/form" && break
  sleep 0.1
done
curl -sf -o /dev/null "$base/form" || {
  echo "the server did not answer; stderr: $(cat "$work/stderr")" >&2
  exit 1
}

# One of each, then the same again from 16 clients at once.
urls=(
  "$base/" "$base/pippo" "$base/pluto" "$base/form" "$base/nostraimmagine.png"
  "$base/natale?liv=2&segm=10" "$base/curvakoch.png?liv=3&segm=10"
  "$base/curvakoch.png?liv=-1&segm=10" "$base/curvakoch.png?liv=12&segm=10"
  # Large drawings, which go off the network threads.
  "$base/curvakoch.png?liv=9&segm=1" "$base/curvakoch.png?liv=0&segm=5592405"
  "http://[::1]:3000/pluto"
)
{
  curl -s "${urls[@]}"
  curl -s -d 'liv=3&segm=7' "$base/natale"
  curl -s -F liv=2 -F segm=20 "$base/curvakoch.png"
  for _ in $(seq 8); do printf '%s\n' "${urls[@]}"; done | xargs -P 16 -n 6 curl -s
} >/dev/null
# A client that sends half a request and leaves.
printf 'GET /pluto HTTP/1.1\r\nHost: x' | curl -s -m 1 telnet://127.0.0.1:3000 >/dev/null || true

# The tracee ends on SIGTERM, and strace then writes its summary.
tracee=$(pgrep -P "$server" || true)
if [[ -z $tracee ]]; then
  echo "the server ended while the requests ran; stderr: $(cat "$work/stderr")" >&2
  exit 1
fi
kill -TERM "$tracee"
wait "$server" || true
server=

# A group's system calls, nested groups expanded.
expand() {
  systemd-analyze syscall-filter "$1" | sed -n '2,$p' | sed 's/#.*//; s/[[:space:]]//g' |
    while read -r name; do
      [[ -z $name ]] && continue
      if [[ $name == @* ]]; then expand "$name"; else echo "$name"; fi
    done
}
allowed=$work/allowed
: >"$allowed"
while read -r line; do
  value=${line#SystemCallFilter=}
  if [[ $value == ~* ]]; then
    for g in ${value#\~}; do expand "$g"; done | sort -u >"$work/deny"
    comm -23 "$allowed" "$work/deny" >"$work/next" && mv "$work/next" "$allowed"
  else
    { cat "$allowed"; for g in $value; do expand "$g"; done; } | sort -u >"$work/next"
    mv "$work/next" "$allowed"
  fi
done < <(grep '^SystemCallFilter=' "$unit")

# strace's summary: "% time seconds usecs/call calls [errors] syscall".
summary=$(sed -n '/^% time/,$p' "$work/trace" | grep -E '^ *[0-9]' | grep -v ' total$')
refused=0
printf '%-20s %8s  %s\n' "system call" calls "allowed by the unit"
while read -r -a f; do
  name=${f[-1]}
  calls=${f[3]}
  if grep -qx "$name" "$allowed"; then verdict=yes; else verdict=NO; refused=1; fi
  printf '%-20s %8s  %s\n' "$name" "$calls" "$verdict"
done <<<"$summary"

# Every value seen must stand among the unit setting's: `seen`, `setting`,
# how each value is spelt there (%s for the value), and what it is called.
checkWithin() {
  local seen=$1 setting=$2 spelt=$3 what=$4 allowedValues value
  allowedValues=$(sed -n "s/^$setting=//p" "$unit")
  for value in $seen; do
    # shellcheck disable=SC2059 # the spelling is the format
    if [[ " $allowedValues " != *" $(printf "$spelt" "$value") "* ]]; then
      echo "$what $value is not in $setting=$allowedValues"
      refused=1
    fi
  done
}
families=$(grep -oE 'socket\(AF_[A-Z0-9]+' "$work/trace" | sed 's/socket(//' | sort -u | tr '\n' ' ')
checkWithin "$families" RestrictAddressFamilies %s "socket family"
ports=$(grep -oE 'bind\([0-9]+, \{sa_family=AF_INET6?, sin6?_port=htons\([0-9]+\)' "$work/trace" |
  grep -oE '[0-9]+\)$' | tr -d ')' | sort -u | tr '\n' ' ')
checkWithin "$ports" SocketBindAllow tcp:%s "bound port"
echo "socket families: ${families:-none}; bound ports: ${ports:-none}"
if [[ -z $summary ]]; then
  echo "strace wrote no summary" >&2
  exit 1
fi
((refused == 0)) && echo "every system call, family and port is allowed by $(basename "$unit")"
exit "$refused"
