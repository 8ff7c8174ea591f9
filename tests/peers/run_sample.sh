#!/usr/bin/env bash
# The sample run: two jxagents from <build dir>, SAMPLEAGENT and its partner
# SAMPLEPARTNER, log on to the simulated server (sim_server.py) on loopback;
# the agent forwards its log, runs a job, sends a file to its partner over a
# secured agent-to-agent link and reports a file that arrives in a watched
# directory; then the server stops both. Everything they need lies in a
# temporary directory: a copy of the program with its key store plug-in and
# message library, an ini file, initial key package, key store, log and
# work directories for each agent, and the files of the transfer and the
# watch. All processes are gone when it ends, and the directory too; its
# exit code is that of the first agent that failed (0 when both ended well).
#
#   tests/peers/run_sample.sh build/release
set -euo pipefail

if [ $# -ne 1 ] || [ ! -x "$1/agent/core/jxagent" ]; then
  echo "usage: $0 <build dir with agent/core/jxagent>" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
peers="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/jx-sample.XXXXXX")"
server_pid=""
agent_pid=""
partner_pid=""

cleanup() {
  # Only what this script started, by its process id.
  for pid in "$agent_pid" "$partner_pid" "$server_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The program beside its plug-ins (key store, mail) and message library, as installed.
mkdir -p "$tmp/bin"
cp "$build/agent/core/jxagent" "$build/agent/core/jxkeeper" "$build/agent/core/jxkeeper-session" \
   "$build/agent/core/libjxkeystore.so" \
   "$build/agent/core/libjxsmtp.so" "$build/agent/core/JX.msl" \
   "$tmp/bin/"

# The server writes the initial key packages, then its ports, then what it
# sees, one line each: both logons, the agent's first log lines, a job
# under the agent's own account (logon off, the server allows anonymous
# jobs) with its end, the transfer, the file event, and the stops.
mkfifo "$tmp/server.out"
/usr/bin/python3 "$peers/sim_server.py" sample --dir "$tmp" --agent SAMPLEAGENT \
  --partner SAMPLEPARTNER --system SAMPLE >"$tmp/server.out" &
server_pid=$!
exec 3<"$tmp/server.out"
read -r word cp_port agent_port partner_cp_port partner_port <&3 || true
if [ "${word:-}" != listening ]; then
  echo "the simulated server did not start" >&2
  exit 1
fi

# An agent's directory with its ini file: <name> <directory> <CP port> <listen port>.
prepare() {
  local name=$1 dir=$2
  mkdir -p "$dir/run" "$dir/temp" "$dir/backup" "$dir/cache"
  cat >"$dir/agent.ini" <<INI
[GLOBAL]
name=$name
system=SAMPLE
logging=$dir/agent.log
helplib=$tmp/bin/JX.msl
logon=0
job_root=$dir/jobroot
[TCP/IP]
port=$4
cp=127.0.0.1:$3
[VARIABLES]
JX_EX_PATH_TEMP=$dir/temp/
JX_EX_PATH_BACKUP=$dir/backup/
JX_EX_PATH_CACHE=$dir/cache/
JX_EX_PATH_JOBREPORT=$tmp/reports/
[AUTHORIZATION]
KeyStore=$dir/agent.kstr
InitialPackage=$tmp/initial-$name.pkg
[TRACE]
CaptureDump=n
INI
  chmod 600 "$dir/agent.ini"
}
prepare SAMPLEAGENT "$tmp/agent" "$cp_port" "$agent_port"
prepare SAMPLEPARTNER "$tmp/partner" "$partner_cp_port" "$partner_port"

echo "sample run in $tmp: jxagent SAMPLEAGENT listens on 127.0.0.1:$agent_port, its partner" \
  "SAMPLEPARTNER on 127.0.0.1:$partner_port, the simulated server on 127.0.0.1:$cp_port and" \
  "127.0.0.1:$partner_cp_port"
(cd "$tmp/agent/run" && exec "$tmp/bin/jxagent" -I "$tmp/agent/agent.ini") &
agent_pid=$!
(cd "$tmp/partner/run" && exec "$tmp/bin/jxagent" -I "$tmp/partner/agent.ini") &
partner_pid=$!

# The server's report until it ends (it ends once both agents have stopped).
cat <&3
exec 3<&-
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
if [ "$server_status" -ne 0 ]; then
  echo "the simulated server failed ($server_status); the agents' logs:" >&2
  cat "$tmp/agent/agent.log" "$tmp/partner/agent.log" >&2 || true
  exit 1
fi
status=0
for who in agent partner; do
  pid_var="${who}_pid"
  code=0
  wait "${!pid_var}" || code=$?
  printf -v "$pid_var" '%s' ""
  name=SAMPLEAGENT
  [ "$who" = agent ] || name=SAMPLEPARTNER
  echo "jxagent $name ended with exit code $code"
  if [ "$status" -eq 0 ]; then status=$code; fi
done
exit "$status"
