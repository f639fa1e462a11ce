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
  # One line per host of each --kind; --kind KIND:N counts N.
  count=$(printf '%s\n' "$@" | awk -F: 'after_kind { total += (NF > 1) ? $2 : 1 } { after_kind = ($0 == "--kind") }
                                      END { print total }')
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

# Starts fake_central_server of the build $1 serving the configuration document file $2, with the program's
# options that follow, writing into $work/central.out; sets server_pid and url.
start_fake_central_server() {
  local build=$1 conf=$2
  shift 2
  setsid "$build/tests/fake_central_server" --conf "$conf" "$@" >"$work/central.out" 2>&1 &
  server_pid=$!
  url=$(await_line "$server_pid" "$work/central.out" 's/^fake central server listening on //p') || {
    echo "the fake central server did not start" >&2
    return 1
  }
}

# The banner of the munin-node at 127.0.0.1:$1, empty while none answers there.
munin_banner() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0
    IFS= read -r -t 10 banner <&3 || true
    printf 'quit\n' >&3 || true
    printf '%s' "${banner:-}"
  ) 2>/dev/null
}

# Starts Debian's munin-node of this machine (scripts/install-deps installs it) in the foreground on a free port
# of 127.0.0.1 with the cpu, iostat and iostat_ios plugins, its configuration, plugins, state and log all in
# $work/munin, as the tests do (tests/support/munin_node.cpp), and waits for its banner (it runs every plugin's
# configuration before it listens); sets munin_pid and munin_port.
start_munin_node() {
  local dir=$work/munin plugin attempt
  mkdir -p "$dir/plugins" "$dir/plugin-conf.d" "$dir/state"
  for plugin in cpu iostat iostat_ios; do
    ln -sf "/usr/share/munin/plugins/$plugin" "$dir/plugins/$plugin"
  done
  # A port found free may be taken before the node binds it: then another one.
  for attempt in 1 2 3; do
    munin_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$dir/munin-node.conf" <<MUNIN
log_level 4
log_file $dir/munin-node.log
pid_file $dir/munin-node.pid
background 0
setsid 0
user $(id -un)
group $(id -gn)
default_plugin_user $(id -un)
default_plugin_group $(id -gn)
host_name run-local
allow ^127\.0\.0\.1\$
host 127.0.0.1
port $munin_port
MUNIN
    setsid perl tests/support/munin-node-foreground "$dir/munin-node.conf" "$dir/plugins" "$dir/plugin-conf.d" \
      "$dir/state" </dev/null >"$dir/output.log" 2>&1 &
    munin_pid=$!
    for _ in $(seq 600); do
      case $(munin_banner "$munin_port") in "# munin node at "*) return 0 ;; esac
      kill -0 "$munin_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -- "-$munin_pid" 2>/dev/null || true
    munin_pid=""
    grep -q "Address already in use" "$dir/output.log" || break
  done
  cat "$dir/output.log" >&2
  echo "munin-node did not start" >&2
  return 1
}
