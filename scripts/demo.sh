#!/usr/bin/env bash
# The project's main job, as a user would see it: builds the daemon and the
# agent, makes a throwaway CA and edge certificate with openssl, starts
# orvex-edge (examples/demo/edge.yaml) and two orvex-node agents on loopback
# over TLS, then talks to the edge over HTTP (models, a chat completion not
# streamed and streamed, a run on a named node, node snapshots, metrics) and
# prints what happened. Everything it starts is stopped and reaped on exit.
# Exits 0 only when every step worked.
#
# Usage: scripts/demo.sh [--no-build]
#   ORVEX_BUILD_DIR   build directory holding the binaries (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${ORVEX_BUILD_DIR:-build/default}
build=1
for a in "$@"; do
  case "$a" in
    --no-build) build=0 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $a" >&2; exit 2 ;;
  esac
done

if [ "$build" = 1 ]; then
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target orvex-edge orvex-node
fi

EDGE_BIN=$BUILD_DIR/apps/orvex-edge/orvex-edge
NODE_BIN=$BUILD_DIR/apps/orvex-node/orvex-node
for b in "$EDGE_BIN" "$NODE_BIN"; do
  [ -x "$b" ] || { echo "demo: $b is missing (build first, or set ORVEX_BUILD_DIR)" >&2; exit 1; }
done
for tool in curl jq openssl; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is needed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/orvex-demo.XXXXXX)
pids=()

# Stops every started process (SIGTERM, then SIGKILL after a bounded wait)
# and reaps it.
cleanup() {
  local rc=$?
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$rc" -ne 0 ]; then
    echo "demo: FAILED; last lines of the logs:" >&2
    for f in "$work"/*.log; do
      [ -f "$f" ] && { echo "--- $(basename "$f")" >&2; tail -n 5 "$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s\n' "$*"; }
step() { printf '\n== %s\n' "$*"; }
# Writes to the script's own standard error (fd 3), also from inside
# wait_for, which silences the command it polls.
exec 3>&2
fail() { echo "demo: $*" >&3; exit 1; }

# Polls a command until it succeeds or the deadline (seconds) passes.
wait_for() {
  local seconds=$1; shift
  local until=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}

token() { head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# A throwaway CA and an edge certificate for 127.0.0.1, made in the
# temporary directory (removed on exit) next to a copy of the demo
# configuration, which names them relative to itself. The agents verify the
# edge against the CA before they send their tokens.
make_certificates() {
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.crt" -days 1 \
    -subj "/CN=orvex demo CA" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$work/edge.key" -out "$work/edge.csr" -subj "/CN=orvex-edge" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$work/edge.ext"
  openssl x509 -req -in "$work/edge.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/edge.crt" -days 1 -extfile "$work/edge.ext" 2>/dev/null
  rm -f "$work/ca.key" "$work/ca.srl" "$work/edge.csr" "$work/edge.ext"
  cp examples/demo/edge.yaml "$work/edge.yaml"
}

# --- the fleet -------------------------------------------------------------
step "Starting the fleet"
make_certificates || fail "could not make the demo certificates with openssl"
say "made a throwaway CA and edge certificate (node links run over TLS)"
alpha_token=$(token)
beta_token=$(token)
DEMO_ALPHA_TOKEN=$alpha_token DEMO_BETA_TOKEN=$beta_token \
  "$EDGE_BIN" --config "$work/edge.yaml" --no-watch >"$work/edge.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q "serving: nodes on" "$work/edge.log" || fail "the edge did not start"
serving=$(grep -m1 "serving: nodes on" "$work/edge.log")
node_addr=$(sed -E 's/.*nodes on ([0-9.]+:[0-9]+).*/\1/' <<<"$serving")
http_addr=$(sed -E 's/.*HTTP on ([0-9.]+:[0-9]+).*/\1/' <<<"$serving")
BASE=http://$http_addr
say "orvex-edge (pid ${pids[0]}): HTTP on $http_addr, nodes dial $node_addr"

for n in alpha beta; do
  tok_var=${n}_token
  umask 077
  printf '%s' "${!tok_var}" >"$work/$n.token"
  "$NODE_BIN" --edge "$node_addr" --edge-ca "$work/ca.crt" --token-file "$work/$n.token" \
    >"$work/node-$n.log" 2>&1 &
  pids+=($!)
  say "orvex-node $n (pid $!) dialling the edge"
done

both_connected() {
  local pid
  for pid in "${pids[@]:1}"; do
    kill -0 "$pid" 2>/dev/null || fail "an agent (pid $pid) exited early"
  done
  [ "$(curl -sf "$BASE/v1/nodes" | jq '[.nodes[] | select(.connected)] | length')" = 2 ]
}
wait_for 20 both_connected || fail "the nodes did not register"
say "both nodes registered"

# --- requests --------------------------------------------------------------
step "GET /v1/models"
models=$(curl -sf "$BASE/v1/models") || fail "GET /v1/models failed"
say "catalog: $(jq -r '[.data[] | "\(.id) (\(.display_name // "-"))"] | join(", ")' <<<"$models")"

step "POST /v1/chat/completions (not streamed, model shout)"
chat=$(curl -sf "$BASE/v1/chat/completions" -H 'content-type: application/json' \
  -d '{"model":"shout","messages":[{"role":"user","content":"hello from the demo"}]}') ||
  fail "the chat completion failed"
content=$(jq -r '.choices[0].message.content' <<<"$chat")
say "sent \"hello from the demo\", got \"$(tr -d '\n' <<<"$content")\" (finish_reason $(jq -r '.choices[0].finish_reason' <<<"$chat"))"
grep -q "HELLO FROM THE DEMO" <<<"$content" || fail "unexpected answer: $chat"

step "POST /v1/chat/completions (streamed)"
curl -sfN "$BASE/v1/chat/completions" -H 'content-type: application/json' \
  -d '{"model":"shout","stream":true,"messages":[{"role":"user","content":"streaming works"}]}' \
  >"$work/stream.sse" || fail "the streamed chat completion failed"
chunks=$(grep -c '^data: {' "$work/stream.sse" || true)
streamed=$(grep '^data: {' "$work/stream.sse" | sed 's/^data: //' | jq -rj '.choices[0].delta.content // empty')
grep -q '^data: \[DONE\]' "$work/stream.sse" || fail "the stream did not end with [DONE]"
say "$chunks chunks then [DONE]; joined deltas: \"$(tr -d '\n' <<<"$streamed")\""
grep -q "STREAMING WORKS" <<<"$streamed" || fail "unexpected stream: $(cat "$work/stream.sse")"

step "POST /v1/runs (node alpha, mock adapter)"
run=$(curl -sf "$BASE/v1/runs" -H 'content-type: application/json' \
  -d '{"node":"alpha","adapter":"mock","prompt":"a run on a named node"}') || fail "the run failed"
say "run $(jq -r .run_id <<<"$run") on $(jq -r .dispatch.node_id <<<"$run"): status $(jq -r .status <<<"$run"), $(jq '.events | length' <<<"$run") events, output \"$(jq -r .output <<<"$run")\""
[ "$(jq -r .status <<<"$run")" = complete ] || fail "unexpected run result: $run"

step "GET /v1/nodes"
nodes=$(curl -sf "$BASE/v1/nodes") || fail "GET /v1/nodes failed"
jq -r '.nodes[] | "\(.label) \(.node_id) (\(.alias)): connected=\(.connected), state \(.lifecycle_state), providers: " +
  ([.providers[]? | "\(.id) [\(.type // .adapter)] \(.in_flight)/\(.capacity) in flight"] | join(", ") | if . == "" then "none" else . end)' <<<"$nodes"

step "GET /metrics (a few lines)"
metrics=$(curl -sf "$BASE/metrics") || fail "GET /metrics failed"
grep -E '^(orvex_connected_nodes|orvex_queue_outcomes_total|orvex_lease_releases_total|orvex_http_requests_total\{route="POST /v1/chat)' <<<"$metrics" | head -n 8

step "Done: every step worked; stopping the fleet"
