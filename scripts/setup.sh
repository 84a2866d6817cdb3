#!/usr/bin/env bash
# Installs the Debian 12 packages that Larkspan needs to build, run and test.
# Usage: scripts/setup.sh [--bench]   (run as root, or with sudo available)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtwebengine5-dev libqt5svg5
  libsqlite3-dev libsqlitecpp-dev libsodium-dev libssl-dev libspdlog-dev
  python3 python3-pyftpdlib python3-openssl openssl
  # proftpd with mod_tls: a real FTP server of the interoperability tests
  proftpd-basic proftpd-mod-crypto
  # vsftpd, the other one, conflicts with proftpd (both provide ftp-server): its package is
  # unpacked into $vsftpd_prefix below instead; these are the libraries it needs
  libcap2 libpam0g libssl3 libwrap0 libpam-modules
  xvfb xauth wmdocker
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(curl lftp inotify-tools clang libclang-rt-14-dev)
fi

# Where vsftpd's package is unpacked (tests/fixtures/test_ftp_server.cpp looks there too).
vsftpd_prefix=/opt/larkspan-test/vsftpd

install_vsftpd() {
  if [ -x /usr/sbin/vsftpd ] || [ -x "$vsftpd_prefix/usr/sbin/vsftpd" ]; then return 0; fi
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  local work
  work=$(mktemp -d)
  chmod 755 "$work"
  (cd "$work" && apt-get download vsftpd >/dev/null 2>&1)
  $SUDO mkdir -p "$vsftpd_prefix"
  $SUDO dpkg-deb -x "$work"/vsftpd_*.deb "$vsftpd_prefix"
  rm -rf "$work"
  # Its PAM service, which the tests' vsftpd logs its user in with.
  if [ ! -e /etc/pam.d/vsftpd ]; then
    $SUDO cp "$vsftpd_prefix/etc/pam.d/vsftpd" /etc/pam.d/vsftpd
  fi
  echo "setup: vsftpd unpacked in $vsftpd_prefix"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_vsftpd
  echo "setup: all required packages are installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Services (proftpd) must not be started by the package scripts: the tests start their own.
policy_added=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  policy_added=1
fi
status=0
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
if [ $policy_added -eq 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
# Nor are they started at boot: port 21 stays free, and the tests run their own on other ports.
for service in vsftpd proftpd; do
  if [ -e "/etc/init.d/$service" ] && command -v update-rc.d >/dev/null; then
    $SUDO update-rc.d "$service" disable >/dev/null 2>&1 || true
  fi
done
if [ $status -eq 0 ]; then install_vsftpd; fi
exit $status
