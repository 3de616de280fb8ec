#!/bin/sh
# Runs the Secret Service test on a private session bus with a keyring daemon of its own, its files
# in a temporary home, so that the user's own keyring is never touched. Skips (77) without the tools.
# Usage: secret_service_keyring.sh <secret_store_test binary>
set -eu
test_binary=$1
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is missing: the Secret Service is not tested"
    exit 77
  fi
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
# The login keyring is the default collection (else storing there asks for one through a prompt).
mkdir -p "$home/data/keyrings"
printf login > "$home/data/keyrings/default"
HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_RUNTIME_DIR=$home/run \
  TALVORA_PRIVATE_KEYRING=1 dbus-run-session -- sh -c '
    # The password given here makes the login keyring and unlocks it.
    printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$0" --gtest_filter="SecretService.*"' "$test_binary"
