# Sourced by scripts/bench-scale and scripts/soak: installs the dependencies, builds the agent and both fake
# servers optimised with debug information in $BUILD_DIR (default build/), and leaves the agent to measure in
# $agent (--agent PATH overrides it) and the other arguments in args.
build=${BUILD_DIR:-$top/build}
agent=""
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
scripts/install-deps
cmake -S . -B "$build" >/dev/null
if grep -q '^AGENT_SANITIZER:STRING=.\+' "$build/CMakeCache.txt"; then
  echo "$build is a sanitizer build; measure a plain one (BUILD_DIR)" >&2
  exit 2
fi
cmake --build "$build" -j "$(nproc)" --target monitoring-agent fake_central_server fake_db_server >/dev/null
agent=${agent:-$build/monitoring-agent/monitoring-agent}
