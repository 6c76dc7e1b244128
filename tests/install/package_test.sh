#!/usr/bin/env bash
# Builds the package from the built programs, unpacks it with dpkg-deb -x into
# a temporary root, checks its files and units, then starts the installed
# database and API server with the units' own command lines and settings file
# (paths moved into the temporary root, loopback ports the programs choose)
# and calls /health.
set -euo pipefail
build_dir=$1
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build_dir" && cpack -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/pkg/brivantelo_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no brivantelo_<version>_amd64.deb in $(ls "$tmp/pkg")"
deb=${debs[0]}
dpkg-deb -f "$deb" Depends | grep -q 'libmongoc' || fail "Depends was not computed by dpkg-shlibdeps"
root=$tmp/root
dpkg-deb -x "$deb" "$root"

for f in usr/bin/brivantelo-backend usr/bin/brivantelo-docstore usr/bin/brivantelo-intents \
         usr/bin/brivantelo-assistant etc/brivantelo/brivantelo.env \
         usr/lib/systemd/system/brivantelo-docstore.service usr/lib/systemd/system/brivantelo-backend.service \
         usr/share/man/man1/brivantelo-backend.1 usr/share/man/man1/brivantelo-docstore.1 \
         usr/share/man/man1/brivantelo-assistant.1 usr/share/man/man1/brivantelo-intents.1; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
# The receipt module lies beside the assistant's real file, where it loads it.
assistant=$(readlink -f "$root/usr/bin/brivantelo-assistant")
[ -f "$(dirname "$assistant")/brivantelo-assistant-receipt.so" ] || fail "receipt module not beside $assistant"
"$root/usr/bin/brivantelo-assistant" --version | grep -q '^brivantelo-assistant ' || fail "assistant --version"

unit_value() {  # unit key: the values of key=, one per line
  sed -n "s/^$2=//p" "$units/$1"
}
in_root() {  # a command line of a unit, its paths moved into the root
  sed -e "s|/usr/|$root/usr/|g" -e "s|/var/lib/brivantelo|$tmp/state|g"
}

units=$root/usr/lib/systemd/system
if command -v systemd-analyze >/dev/null; then
  # Copies whose programs lie where the package was unpacked, so that verify
  # finds every executable the units name.
  mkdir "$tmp/verify"
  for unit in brivantelo-docstore.service brivantelo-backend.service; do
    in_root <"$units/$unit" >"$tmp/verify/$unit"
  done
  out=$(systemd-analyze verify --man=no "$tmp/verify/brivantelo-docstore.service" \
        "$tmp/verify/brivantelo-backend.service" 2>&1) || { echo "$out" >&2; fail "systemd-analyze verify"; }
  if echo "$out" | grep -q .; then echo "$out" >&2; fail "systemd-analyze verify warned"; fi
fi

state=$tmp/state
mkdir -m 700 -p "$state"
env_file=$root$(unit_value brivantelo-backend.service EnvironmentFile)
[ -f "$env_file" ] || fail "EnvironmentFile $env_file not in the package"

# The settings file as systemd reads it; the test's ports go on top below.
run_env=(env -i PATH="$PATH")
while IFS= read -r line; do
  case $line in ''|'#'*) continue ;; esac
  run_env+=("$line")
done <"$env_file"
while IFS= read -r line; do run_env+=("$(echo "$line" | in_root)"); done \
  < <(unit_value brivantelo-backend.service Environment)

# Port 0, and the port the database reports once it listens: a free port picked
# here could be taken by any other program's connection before the database binds it.
docstore_cmd=$(unit_value brivantelo-docstore.service ExecStart | in_root | sed "s|\${DOCSTORE_PORT}|0|")
(umask 077; cd "$state" && exec "${run_env[@]}" $docstore_cmd --port-file "$tmp/db.port") 2>"$tmp/docstore.log" &
docstore_pid=$!
pids+=($docstore_pid)
until [ -s "$tmp/db.port" ]; do
  kill -0 "$docstore_pid" 2>/dev/null || { cat "$tmp/docstore.log" >&2; fail "the installed database did not start"; }
  sleep 0.1
done
db_port=$(cat "$tmp/db.port")
run_env+=(DOCSTORE_PORT="$db_port" MONGODB_URI="mongodb://127.0.0.1:$db_port" SERVER_PORT=0)

backend_cmd=$(unit_value brivantelo-backend.service ExecStart | in_root)
(cd "$state" && exec "${run_env[@]}" $backend_cmd) 2>"$tmp/backend.log" &
backend_pid=$!
pids+=($backend_pid)
address=""
until address=$(sed -n 's/.*Brivantelo API en //p' "$tmp/backend.log" | head -1); [ -n "$address" ]; do
  kill -0 "$backend_pid" 2>/dev/null || { cat "$tmp/docstore.log" "$tmp/backend.log" >&2; fail "the installed server did not start"; }
  sleep 0.1
done
health=$(curl -sS "http://$address/health")
[ "$health" = '{"status":"OK"}' ] || fail "/health answered $health"
[ -d "$state/db" ] || fail "the database did not use the state directory"
echo "package_test: $(basename "$deb") installs, verifies and serves /health"
