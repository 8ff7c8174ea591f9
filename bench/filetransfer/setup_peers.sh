#!/bin/sh
# The peers transfer_bench.py compares the agents with: an OpenSSH server
# (scp to a loopback sshd the benchmark starts itself) and rsync. Installs
# what is missing, quietly when nothing is; not part of scripts/setup-deps
# (nothing in scripts/test needs them). The packages' own sshd service is
# neither enabled nor started here.
set -e
missing=""
for package in openssh-server openssh-client rsync; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
    missing="$missing $package"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
  echo "setup_peers: run as root to install:$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# policy-rc.d 101: the package's service is not started on install.
policy=/usr/sbin/policy-rc.d
made_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  made_policy=1
fi
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends $missing >/dev/null
[ -n "$made_policy" ] && rm -f "$policy"
echo "setup_peers: installed$missing"
