#!/usr/bin/env bash
# Installs the Debian 12 packages that Larkspan needs to build, run and test.
# Usage: scripts/setup.sh [--bench]   (run as root, or with sudo available)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtwebengine5-dev libqt5svg5
  libsqlite3-dev libsqlitecpp-dev libsodium-dev libssl-dev libspdlog-dev
  python3 python3-pyftpdlib python3-openssl openssl
  # The real FTP servers of the interoperability tests, vsftpd and proftpd (proftpd-basic with
  # proftpd-mod-crypto for mod_tls), conflict as packages (both provide ftp-server) and would run
  # as services: their packages are unpacked under $servers_prefix below instead, which the
  # tests look in. These are the libraries they need.
  libcap2 libpam0g libssl3 libwrap0 libpam-modules
  libacl1 libcrypt1 libhiredis0.14 libidn2-0 libmemcached11 libmemcachedutil2 libncursesw6
  libpcre2-8-0 libpcre2-posix3 libsodium23 zlib1g
  xvfb xauth wmdocker
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(curl lftp inotify-tools clang libclang-rt-14-dev)
fi

# Where the test servers' packages are unpacked (tests/fixtures/test_ftp_server.cpp looks there
# too, after /usr/sbin).
servers_prefix=/opt/larkspan-test

# unpack NAME PROGRAM PACKAGE...: the packages' files under $servers_prefix/NAME, unless the
# program is there or installed.
unpack() {
  local name=$1 program=$2
  shift 2
  if [ -x "/usr/sbin/$program" ] || [ -x "$servers_prefix/$name/usr/sbin/$program" ]; then
    return 0
  fi
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  local work
  work=$(mktemp -d)
  chmod 755 "$work"
  # A machine whose package lists were never read (or were cleaned) reads them first.
  if ! (cd "$work" && apt-get download "$@" >/dev/null); then
    $SUDO apt-get update -qq
    (cd "$work" && apt-get download "$@" >/dev/null)
  fi
  $SUDO mkdir -p "$servers_prefix/$name"
  for deb in "$work"/*.deb; do $SUDO dpkg-deb -x "$deb" "$servers_prefix/$name"; done
  rm -rf "$work"
  echo "setup: $* unpacked in $servers_prefix/$name"
}

install_servers() {
  unpack vsftpd vsftpd vsftpd
  unpack proftpd proftpd proftpd-core proftpd-mod-crypto
  # vsftpd's PAM service, which the tests' vsftpd logs its user in with.
  if [ ! -e /etc/pam.d/vsftpd ] && [ -e "$servers_prefix/vsftpd/etc/pam.d/vsftpd" ]; then
    local SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO cp "$servers_prefix/vsftpd/etc/pam.d/vsftpd" /etc/pam.d/vsftpd
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_servers
  echo "setup: all required packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Services must not be started by the package scripts: the tests start their own.
policy_added=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  policy_added=1
fi
status=0
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
if [ $policy_added -eq 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
if [ $status -eq 0 ]; then install_servers; fi
exit $status
