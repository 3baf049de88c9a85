#!/usr/bin/env bash
# Runs the keychain tests three ways: against a real gnome-keyring on a private session bus, on a
# bus without any secret service, and with no session bus at all. Every home and runtime folder
# is fresh and removed afterwards.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/.local/share XDG_CONFIG_HOME=$tmp/home/.config \
  XDG_CACHE_HOME=$tmp/home/.cache XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No desktop: nothing may pick another backend or open a prompt window.
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_KEYRING_CONTROL

echo "== against gnome-keyring"
dbus-run-session -- bash -c '
  set -euo pipefail
  # The login keyring is created unlocked with this password (an empty one creates none).
  echo -n "vostel-pruebas" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
  pid=""
  for _ in $(seq 50); do
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
          awk "/uint32/ {print \$2}") || true
    [[ -n $pid ]] && break
    sleep 0.1
  done
  [[ -n $pid ]] || { echo "gnome-keyring did not come up" >&2; exit 1; }
  rc=0
  VOSTEL_TEST_KEYRING=1 VOSTEL_TEST_KEYRING_PID=$pid "$0" --gtest_filter="Keyring.*:KeyringStalled.*:KeyringLocked.*" || rc=$?
  kill -CONT "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  exit $rc' "$bin"

echo "== session bus without a secret service"
cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$tmp/bus.conf" -- env VOSTEL_TEST_NO_KEYRING=1 "$bin" --gtest_filter="KeyringAbsent.*"

echo "== no session bus"
env -u DBUS_SESSION_BUS_ADDRESS VOSTEL_TEST_NO_KEYRING=1 "$bin" --gtest_filter="KeyringAbsent.*"
