#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent), plus the page's npm packages.
# Package lists live in scripts/packages/*.txt, one file per area.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f "$root/panel/package.json" ]]; then
  if [[ ! -d "$root/panel/node_modules" || "$root/panel/package-lock.json" -nt "$root/panel/node_modules/.package-lock.json" ]]; then
    echo "setup: installing the page's npm packages" >&2
    (cd "$root/panel" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
