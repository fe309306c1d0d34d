#!/usr/bin/env bash
# Usage: replicas_test.sh SERVER haproxy|nginx CONFIG
#
# Three copies of the server behind HAProxy or nginx, run with the
# configuration an operator is given (packaging/deploy/), each copy on a
# "host" of its own: a network namespace joined by a veth pair to a bridge in
# the namespace that runs the balancer and the client. Under a bounded load
# of keep-alive connections one copy is killed with SIGKILL and started
# again; every request must be answered 200, and the restarted copy must
# answer requests through the balancer again (with HAProxy, after its checks
# have marked it down and up). The addresses (10.0.0.0/24) exist only inside
# these namespaces.
#
# Needs root and network namespaces; says why and exits 77 (skipped) where
# they cannot be made.
set -uo pipefail
server=$(realpath "$1")
kind=$2
config=$(realpath "$3")
skip() {
  echo "SKIPPED: $*"
  exit 77
}

if [[ -z ${REPLICAS_TEST_INSIDE:-} ]]; then
  [[ $kind == haproxy || $kind == nginx ]] || {
    echo "FAILED: the balancer is haproxy or nginx, not '$kind'"
    exit 2
  }
  ((EUID == 0)) || skip "network namespaces need root"
  for tool in "$kind" curl wrk ip unshare nsenter; do
    command -v "$tool" >/dev/null || {
      echo "FAILED: $tool is missing (scripts/packages.sh lists what the tests need)"
      exit 1
    }
  done
  unshare --net true 2>/dev/null || skip "cannot make a network namespace here (unshare --net)"
  # The balancer's namespace: its port 80 and the bridge are private.
  REPLICAS_TEST_INSIDE=1 exec unshare --net -- "$0" "$@"
fi

work=$(mktemp -d)
declare -a holders=() copies=()
balancer=
cleanup() {
  [[ -n $balancer ]] && kill "$balancer" 2>/dev/null
  for pid in "${copies[@]}" "${holders[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../support/checks.sh"
show_logs() {
  echo "--- $kind"
  tail -n 20 "$work/balancer.log"
  [[ -f $work/nginx/error.log ]] && tail -n 20 "$work/nginx/error.log"
}

ip link set lo up
ip link add br0 type bridge || skip "cannot make a bridge in a network namespace"
ip addr add 10.0.0.1/24 dev br0
ip link set br0 up

# start_copy N: the server in host N's namespace, where it listens on
# [::]:3000 as it would on a machine of its own.
start_copy() {
  local n=$1
  nsenter --net="/proc/${holders[n]}/ns/net" -- "$server" >>"$work/copy$n.log" 2>&1 &
  copies[n]=$!
}
# answers URL: the status of one request, 000 when none came.
answers() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$1"; }
answers_200() { [[ $(answers "$1") == 200 ]]; }
wait_for() { # wait_for SECONDS COMMAND...: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

for n in 1 2 3; do
  # Host N: a namespace kept by a sleeping process, so that it outlives
  # the copy killed in it, as a machine outlives its server. The process
  # says when it is in its namespace: what /proc shows of a process being
  # made is not to be relied on (a link was seen to land in this namespace).
  unshare --net -- sh -c "touch '$work/host$n' && exec sleep 600" &
  holders[n]=$!
  wait_for 5 test -e "$work/host$n" || skip "host $n's namespace did not appear"
  ip link add "veth$n" type veth peer name eth0 netns "${holders[n]}" ||
    skip "cannot make a veth pair between namespaces"
  ip link set "veth$n" master br0 up
  nsenter --net="/proc/${holders[n]}/ns/net" -- sh -c \
    "ip link set lo up && ip addr add 10.0.0.1$n/24 dev eth0 && ip link set eth0 up"
  start_copy "$n"
done
for n in 1 2 3; do
  wait_for 10 answers_200 "http://10.0.0.1$n:3000/pippo"
  check "copy $n answers on its own host, 10.0.0.1$n:3000" answers_200 "http://10.0.0.1$n:3000/pippo"
done

# stat SERVER FIELD: one field of a copy's line in HAProxy's CSV statistics.
stat() {
  curl -s --max-time 2 'http://127.0.0.1:8404/stats;csv' |
    awk -F, -v server="$1" -v field="$2" '
      NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; sub(/^# /, "", $1); column[$1] = 1 }
      $1 == "fiocco" && $2 == server { print $column[field] }'
}
up() { [[ $(stat "$1" status) == UP ]]; }
down() { [[ $(stat "$1" status) == DOWN ]]; }
# sent N: the bytes host N has sent over its link, as the bridge's side counts them.
sent() { awk -v link="veth$1:" '$1 == link { print $2 }' /proc/net/dev; }

if [[ $kind == haproxy ]]; then
  # The configuration as shipped, and beside it a statistics page for the test.
  printf 'frontend stats\n    bind 127.0.0.1:8404\n    stats enable\n    stats uri /stats\n' \
    >"$work/stats.cfg"
  haproxy -c -f "$config" -f "$work/stats.cfg" >"$work/check.log" 2>&1
  check "HAProxy accepts the configuration ($(tr '\n' ' ' <"$work/check.log"))" test $? = 0
  haproxy -db -f "$config" -f "$work/stats.cfg" >"$work/balancer.log" 2>&1 &
  balancer=$!
  for n in 1 2 3; do
    wait_for 15 up "copy$n"
    check "HAProxy has copy$n up (GET /pippo checks)" up "copy$n"
  done
else
  # The file as shipped, for conf.d, inside a main file that keeps nginx's
  # logs, temporary files and pid in the test's directory.
  mkdir -p "$work/nginx"
  printf '%s\n' "pid $work/nginx/pid;" "error_log $work/nginx/error.log;" \
    'worker_processes 2;' 'events {}' 'http {' '    access_log off;' \
    "    client_body_temp_path $work/nginx/body;" "    proxy_temp_path $work/nginx/proxy;" \
    "    include $config;" '}' >"$work/nginx.conf"
  nginx -t -c "$work/nginx.conf" -e "$work/nginx/error.log" >"$work/check.log" 2>&1
  check "nginx accepts the configuration ($(tr '\n' ' ' <"$work/check.log"))" test $? = 0
  nginx -c "$work/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' >"$work/balancer.log" 2>&1 &
  balancer=$!
  wait_for 10 answers_200 http://127.0.0.1/pippo
  check "nginx answers" answers_200 http://127.0.0.1/pippo
fi
if ((failures > 0)); then
  show_logs
  exit 1
fi

# The load: wrk, 4 threads and 16 keep-alive connections for 15 s, each
# connection asking in turn for a page, the Christmas page, a small
# snowflake, the triangle and a large snowflake (786,432 steps, drawn by the
# worker pool, so that requests are in flight when the copy dies). wrk does
# not send a request again when its connection closes unanswered, as curl
# would: each such request counts as a read error. Every status but 200 is
# counted by the script.
cat >"$work/load.lua" <<'LUA'
local paths = { "/pippo", "/natale?liv=2&segm=10", "/curvakoch.png?liv=4&segm=3",
  "/nostraimmagine.png", "/curvakoch.png?liv=9&segm=1" }
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() n = 0; answered = 0; not200 = 0 end
function request()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
function response(status)
  answered = answered + 1
  if status ~= 200 then not200 = not200 + 1 end
end
function done(summary)
  local answers, bad = 0, 0
  for _, t in ipairs(threads) do
    answers = answers + t:get("answered")
    bad = bad + t:get("not200")
  end
  local e = summary.errors
  io.write(string.format("answers %d not200 %d connect %d read %d write %d timeout %d\n",
    answers, bad, e.connect, e.read, e.write, e.timeout))
end
LUA
load_seconds=15
wrk -t4 -c16 -d${load_seconds}s --timeout 10s -s "$work/load.lua" http://127.0.0.1/ >"$work/wrk.log" 2>&1 &
loader=$!
loaded_at=$SECONDS

sleep 3
kill -9 "${copies[2]}"
wait "${copies[2]}" 2>/dev/null
killed_at=$SECONDS
echo "copy2 killed with SIGKILL, $((SECONDS - loaded_at)) s into the load"
if [[ $kind == haproxy ]]; then
  wait_for 10 down copy2
  check "HAProxy has copy2 down within 10 s of the kill" down copy2
  echo "copy2 down after $((SECONDS - killed_at)) s"
  start_copy 2
  wait_for 15 up copy2
  check "HAProxy has copy2 up again after its restart" up copy2
  # What copy2 has answered through HAProxy, then again a moment later.
  served=$(stat copy2 hrsp_2xx)
  more_served() {
    local now
    now=$(stat copy2 hrsp_2xx)
    ((${now:-0} > ${served:-0}))
  }
  wait_for 5 more_served
  check "the restarted copy2 answers requests through HAProxy again (2xx answers ${served:-?} -> $(stat copy2 hrsp_2xx))" \
    more_served
else
  # nginx has no checks of its own: it finds the copy gone by the requests
  # that fail there, and tries it again fail_timeout (5 s) later.
  sleep 2
  start_copy 2
  wait_for 5 answers_200 http://10.0.0.12:3000/pippo
  # From here on only nginx asks copy2; 100 kB is some 50 answers.
  served=$(sent 2)
  more_served() { (($(sent 2) > ${served:-0} + 100000)); }
  wait_for 10 more_served
  check "the restarted copy2 answers requests through nginx again (bytes sent ${served:-?} -> $(sent 2))" \
    more_served
fi
check "copy2 served again while the load still ran ($((SECONDS - loaded_at)) s of $load_seconds)" \
  test $((SECONDS - loaded_at)) -lt "$load_seconds"
wait "$loader"
cat "$work/wrk.log"

read -r answers not200 connect read write timeout < <(awk '$1 == "answers" { print $2, $4, $6, $8, $10, $12 }' "$work/wrk.log")
check "the load was answered (${answers:-no} answers)" test "${answers:-0}" -gt 1000
check "every request was answered 200 (not 200: ${not200:-?}; unanswered: connect ${connect:-?}, read ${read:-?}, write ${write:-?}, timeout ${timeout:-?})" \
  test "${not200:-1}${connect:-1}${read:-1}${write:-1}${timeout:-1}" = 00000
if [[ $kind == haproxy ]]; then
  echo "HAProxy's retries: $(stat BACKEND wretr), redispatches: $(stat BACKEND wredis)"
fi
((failures == 0)) || show_logs

echo "replicas_test: $failures checks failed"
((failures == 0))
