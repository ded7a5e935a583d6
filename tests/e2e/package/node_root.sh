#!/usr/bin/env bash
# Prints the path of a minimal booted-systemd Debian 12 root, building it with debootstrap when
# the cache lacks it. The root is kept under /var/cache, keyed by everything it is made from, so
# a second run reuses it and a fresh machine builds its own. Callers copy it before they boot it:
# the cached tree itself is never changed.
set -euo pipefail

suite=bookworm
variant=minbase
include=systemd,systemd-sysv,dbus
cache=${SUITE_NODE_ROOT_CACHE:-/var/cache/quorvane-node-suite}

# The mirror comes from the machine's own apt sources (deb822 or one-line form).
mirror=""
if [ -r /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ]; then
  mirror=$(grep -hsE '^deb +[^ ]+ +bookworm ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
    awk '{print $2; exit}')
fi
[ -n "$mirror" ] || { echo "node_root: no Debian mirror in the apt sources" >&2; exit 1; }

self_sum=$(sha256sum "$0" | cut -c1-16)
key=$(printf '%s|%s|%s|%s|%s' "$suite" "$variant" "$include" "$mirror" "$self_sum" | sha256sum | cut -c1-16)
root="$cache/root-$key"
mkdir -p "$cache"

exec 9>"$cache/root.lock"
flock 9
if [ ! -e "$root/.complete" ]; then
  build=$(mktemp -d "$cache/.build.XXXXXX")
  trap 'rm -rf "$build"' EXIT
  echo "node_root: debootstrap $suite from $mirror (first run only)" >&2
  debootstrap --variant="$variant" --include="$include" "$suite" "$build" "$mirror" >&2
  # The node's apt sources: the same archive as the machine, with its updates and security
  # suites when the machine has them, so that the package's dependencies resolve as on a node.
  if [ -r /etc/apt/sources.list.d/debian.sources ]; then
    cp /etc/apt/sources.list.d/debian.sources "$build/etc/apt/sources.list.d/debian.sources"
    rm -f "$build/etc/apt/sources.list"
  fi
  # No console, no login prompt: the tests reach the container through nsenter.
  ln -sf /dev/null "$build/etc/systemd/system/console-getty.service"
  ln -sf /dev/null "$build/etc/systemd/system/getty@.service"
  echo node >"$build/etc/hostname"
  # mktemp made the folder 0700: the container's "/" must let its service users through.
  chmod 0755 "$build"
  rm -rf "$root"
  touch "$build/.complete"
  mv "$build" "$root"
  trap - EXIT
fi
echo "$root"
