#!/usr/bin/env bash
# Runs one test program with a private HOME and XDG tree (never the user's settings,
# keyring or session bus), in a fresh working folder, and with --netns in a network
# namespace of its own that has only a loopback interface (for tests that bind the
# program's fixed ports, and a /tmp/.X11-unix of its own).
set -uo pipefail
netns=0
if [[ ${1:-} == --netns ]]; then netns=1; shift; fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/hbtest.XXXXXX")
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
export HOME=$tmp/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_RUNTIME_DIR=$tmp/run HB_TEST_TMP=$tmp/work
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$HB_TEST_TMP"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
cd "$HB_TEST_TMP"

if [[ $netns -eq 1 ]]; then
  userns=()
  [[ $(id -u) -ne 0 ]] && userns=(-r)
  # X servers bind an abstract socket, private to the namespace, and a file socket in
  # /tmp/.X11-unix, which is not: an Xvfb in here would take display :0 and replace the
  # socket file of the X server outside (the user's, or another test's). It gets a
  # /tmp/.X11-unix of its own.
  unshare "${userns[@]}" -n -m --propagation private -- sh -c '
    ip link set lo up || exit 1
    [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
    mount -t tmpfs -o mode=1777 hbtest-x11 /tmp/.X11-unix || echo "run-test: no private /tmp/.X11-unix" >&2
    exec "$0" "$@"' "$@"
else
  "$@"
fi
