#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Runs unattended (CI, no terminal, no standard input): as root, or through a
# sudo that needs no password.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libssl-dev openssl libprotobuf-dev protobuf-compiler liblz4-dev lz4
  libjsoncpp-dev libboost-dev libarchive-dev libplist-dev qtbase5-dev qttools5-dev-tools
  libsingleapplication-dev ccache xvfb python3 xauth fonts-dejavu-core
  unzip bzip2 jwm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps.sh: missing packages and not root; install them as root: ${missing[*]}" >&2
    exit 1
  fi
  # -n: fail at once instead of waiting for a password nobody can type.
  as_root=(sudo -n)
fi
# Passed through env, since sudo drops the caller's environment.
apt=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o Dpkg::Use-Pty=0)
"${apt[@]}" update </dev/null
"${apt[@]}" install --no-install-recommends "${missing[@]}" </dev/null
