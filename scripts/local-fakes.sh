# Shell functions for the scripts that run the agent against the fake servers on loopback (run-local,
# bench-footprint); sourced, not run. Each fake server runs in a session of its own, so Ctrl-C reaches only the
# agent and the whole group of a fake can be ended with kill -- -PID.

# Waits until the process $1 has written a line matching the sed script $3 into the file $2 and prints what the
# script printed; on failure shows the file on standard error and returns 1.
await_line() {
  local found=""
  for _ in $(seq 200); do
    found=$(sed -n "$3" "$2")
    [ -n "$found" ] && break
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  if [ -z "$found" ]; then
    cat "$2" >&2
    return 1
  fi
  echo "$found"
}

# Starts fake_db_server of the build $1 with the arguments that follow and waits until it has written one
# "host:port kind" line per host into $work/db.out; sets db_pid. Not in a subshell, or db_pid is lost.
start_fake_db_server() {
  local build=$1 count
  shift
  setsid "$build/tests/fake_db_server" --quiet "$@" >"$work/db.out" 2>&1 &
  db_pid=$!
  # One line per host; --kind KIND:N counts N.
  count=$(printf '%s\n' "$@" | awk -F: '/^--/ { next } { total += (NF > 1) ? $2 : 1 } END { print total }')
  for _ in $(seq 200); do
    [ "$(grep -c ' ' "$work/db.out" || true)" -ge "$count" ] && break
    kill -0 "$db_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ "$(grep -c ' ' "$work/db.out" || true)" -lt "$count" ]; then
    cat "$work/db.out" >&2
    echo "the fake database server did not start" >&2
    return 1
  fi
}

# One registry entry of a configuration document in JSON: key "host:port", its types list, extra elements.
host_entry() {
  local name=${1%:*} port=${1##*:}
  printf '"%s": {"id": "%s", "hostname": "%s", "port": %s, "types": %s, "status": "ACTIVE"%s}' \
    "$1" "$1" "$name" "$port" "$2" "$3"
}

# A JSON list of the arguments as strings.
json_strings() {
  local sep="" item
  printf '['
  for item in "$@"; do
    printf '%s"%s"' "$sep" "$item"
    sep=", "
  done
  printf ']'
}

# Starts fake_central_server of the build $1 serving the configuration document file $2, writing into
# $work/central.out; sets server_pid and url.
start_fake_central_server() {
  setsid "$1/tests/fake_central_server" --conf "$2" >"$work/central.out" 2>&1 &
  server_pid=$!
  url=$(await_line "$server_pid" "$work/central.out" 's/^fake central server listening on //p') || {
    echo "the fake central server did not start" >&2
    return 1
  }
}
