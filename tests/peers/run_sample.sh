#!/usr/bin/env bash
# The sample run: jxagent from <build dir> logs on to the simulated server
# (sim_server.py) on loopback, forwards its log, and is stopped by the
# server. Everything it needs lies in a temporary directory: a copy of the
# program with its key store plug-in and message library, the ini file,
# the initial key package, the key store, the log and the work directories.
# Both processes are gone when it ends; its exit code is the agent's.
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

cleanup() {
  # Only what this script started, by its process id.
  if [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; then kill "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The program beside its plug-ins (key store, mail) and message library, as installed.
mkdir -p "$tmp/bin" "$tmp/run" "$tmp/temp" "$tmp/backup" "$tmp/cache" "$tmp/reports" "$tmp/jobs"
cp "$build/agent/core/jxagent" "$build/agent/core/jxkeeper" "$build/agent/core/jxkeeper-session" \
   "$build/agent/core/libjxkeystore.so" \
   "$build/agent/core/libjxsmtp.so" "$build/agent/core/JX.msl" \
   "$tmp/bin/"

# The server writes the initial key package, then its ports, then what it
# sees of the agent, one line each: the logon, the first log lines, a job
# under the agent's own account (logon off, the server allows anonymous
# jobs) with its end, and the stop.
mkfifo "$tmp/server.out"
/usr/bin/python3 "$peers/sim_server.py" sample --dir "$tmp" --agent SAMPLEAGENT \
  --system SAMPLE >"$tmp/server.out" &
server_pid=$!
exec 3<"$tmp/server.out"
read -r word cp_port agent_port <&3 || true
if [ "${word:-}" != listening ]; then
  echo "the simulated server did not start" >&2
  exit 1
fi

cat >"$tmp/agent.ini" <<INI
[GLOBAL]
name=SAMPLEAGENT
system=SAMPLE
logging=$tmp/agent.log
helplib=$tmp/bin/JX.msl
logon=0
job_root=$tmp/jobroot
[TCP/IP]
port=$agent_port
cp=127.0.0.1:$cp_port
[VARIABLES]
JX_EX_PATH_TEMP=$tmp/temp/
JX_EX_PATH_BACKUP=$tmp/backup/
JX_EX_PATH_CACHE=$tmp/cache/
JX_EX_PATH_JOBREPORT=$tmp/reports/
[AUTHORIZATION]
KeyStore=$tmp/agent.kstr
InitialPackage=$tmp/initial.pkg
[TRACE]
CaptureDump=n
INI
chmod 600 "$tmp/agent.ini"

echo "sample run in $tmp: jxagent listens on 127.0.0.1:$agent_port, the simulated server on 127.0.0.1:$cp_port"
(cd "$tmp/run" && exec "$tmp/bin/jxagent" -I "$tmp/agent.ini") &
agent_pid=$!

# The server's report until it ends (it ends once the agent has stopped).
cat <&3
exec 3<&-
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
if [ "$server_status" -ne 0 ]; then
  echo "the simulated server failed ($server_status); the agent's log:" >&2
  cat "$tmp/agent.log" >&2 || true
  exit 1
fi
agent_status=0
wait "$agent_pid" || agent_status=$?
agent_pid=""
echo "jxagent ended with exit code $agent_status"
exit "$agent_status"
