#!/usr/bin/env bash
# Runs the keychain tests against a real gnome-keyring on private session buses (unlocked; locked
# with a prompt answered after 8 s; locked with a prompt never answered, or quit while it waits;
# no default collection),
# on a bus where the Secret Service could be activated but is not running, and with no session bus
# at all. A scripted prompter (fake-prompter.py) stands in for the desktop's and records every
# prompt; after each run the daemon's collections must be those it started with (nothing created
# by the viewer), and the prompts only those the run expects. Every home and runtime folder is
# fresh and removed afterwards.
set -euo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# No desktop: nothing may pick another backend or open a prompt window.
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_KEYRING_CONTROL

fresh_home() {
  local h=$tmp/$1
  export HOME=$h/home XDG_DATA_HOME=$h/home/.local/share XDG_CONFIG_HOME=$h/home/.config \
    XDG_CACHE_HOME=$h/home/.cache XDG_RUNTIME_DIR=$h/run
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
}

# One gnome-keyring run: $1 name, $2 "login" (a login keyring unlocked with a password) or "none",
# $3 prompter options, $4 prompts expected, $5 the gtest filter, then variables for the tests.
keyring_run() {
  local name=$1 login=$2 prompter=$3 expected=$4 filter=$5
  shift 5
  echo "== gnome-keyring: $name"
  fresh_home "$name"
  dbus-run-session -- bash -c '
    set -euo pipefail
    bin=$1 here=$2 login=$3 prompter=$4 expected=$5 filter=$6 prompts=$7
    shift 7
    /usr/bin/python3 "$here/fake-prompter.py" --log "$prompts" --stops "$prompts.stops" --password vostel-pruebas $prompter >"$prompts.out" 2>&1 &
    prompter_pid=$!
    for _ in $(seq 50); do grep -q ready "$prompts.out" 2>/dev/null && break; sleep 0.1; done
    if [[ $login == login ]]; then
      echo -n "vostel-pruebas" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    else
      gnome-keyring-daemon --components=secrets --daemonize >/dev/null
    fi
    pid=""
    for _ in $(seq 50); do
      pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
            awk "/uint32/ {print \$2}") || true
      [[ -n $pid ]] && break
      sleep 0.1
    done
    [[ -n $pid ]] || { echo "gnome-keyring did not come up" >&2; exit 1; }
    collections() {
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Service string:Collections | { grep "object path" || true; } | sort
    }
    # The Prompt calls as they cross the bus: the window they name (the prompter of the daemon is not
    # told it: gnome-keyring resets the properties of the prompt before it asks for a password).
    dbus-monitor --session "type=method_call,interface=org.freedesktop.Secret.Prompt,member=Prompt" >"$prompts.calls" 2>&1 &
    monitor_pid=$!
    before=$(collections)
    rc=0
    env "$@" VOSTEL_TEST_KEYRING_PID=$pid VOSTEL_TEST_PROMPTS=$prompts VOSTEL_TEST_PROMPT_STOPS=$prompts.stops \
      VOSTEL_TEST_PROMPT_CALLS=$prompts.calls \
      VOSTEL_TEST_PROMPTER_PID=$prompter_pid \
      "$bin" --gtest_filter="$filter" || rc=$?
    kill -CONT "$pid" 2>/dev/null || true
    after=$(collections)
    if [[ $before != "$after" ]]; then echo "collections changed: [$before] -> [$after]" >&2; rc=1; fi
    shown=$(wc -l <"$prompts")
    echo "prompts shown: $shown (expected $expected)"; cat "$prompts"
    [[ $shown -eq $expected ]] || rc=1
    kill "$pid" "$prompter_pid" "$monitor_pid" 2>/dev/null || true
    exit $rc' _ "$bin" "$here" "$login" "$prompter" "$expected" "$filter" "$tmp/$name.prompts" "$@"
}

# CTest registers only this script, so a test of the executable that no run below picks would
# never run anywhere.
unpicked=$("$bin" --gtest_list_tests \
  --gtest_filter="-Keyring.*:KeyringStalled.*:KeyringLocked.*:KeyringNoDefault.*:KeyringAbsent.*" | grep '^ ' || true)
[[ -z $unpicked ]] || { echo "tests no run of this script picks:" >&2; echo "$unpicked" >&2; exit 1; }

keyring_run unlocked login "--answer-after 0" 0 "Keyring.*:KeyringStalled.*" VOSTEL_TEST_KEYRING=1
keyring_run locked-answered login "--answer-after 8" 1 "KeyringLocked.*" VOSTEL_TEST_LOCKED=answers
keyring_run locked-unanswered login "--never" 1 "KeyringLocked.*" VOSTEL_TEST_LOCKED=never
keyring_run locked-quit login "--never" 1 "KeyringLocked.*" VOSTEL_TEST_LOCKED=quit
keyring_run no-default-collection none "--answer-after 0" 0 "KeyringNoDefault.*" VOSTEL_TEST_NO_DEFAULT=1

echo "== session bus where the Secret Service could be activated, not running"
fresh_home no-service
cat > "$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <standard_session_servicedirs/>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$tmp/bus.conf" -- bash -c '
  set -euo pipefail
  env VOSTEL_TEST_NO_KEYRING=1 "$1" --gtest_filter="KeyringAbsent.*"
  owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | awk "/boolean/ {print \$2}")
  echo "org.freedesktop.secrets has an owner afterwards: $owner"
  [[ $owner == false ]]' _ "$bin"

echo "== no session bus"
fresh_home no-bus
env -u DBUS_SESSION_BUS_ADDRESS VOSTEL_TEST_NO_KEYRING=1 "$bin" --gtest_filter="KeyringAbsent.*"
