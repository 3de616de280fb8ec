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
# The Windows build compiles its third-party libraries from Debian's source packages.
deb_src=/etc/apt/sources.list.d/talvora-deb-src.sources
need_deb_src=0
if [[ -f "$here/packages/windows.txt" ]] && ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_deb_src=1
fi

if ((${#missing[@]} || need_deb_src)); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  if ((need_deb_src)); then
    # The same mirror and release as the system's own entry.
    mirror="$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)"
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    echo "setup: adding Debian's source packages ($deb_src)" >&2
    printf 'Types: deb-src\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "${mirror:-http://deb.debian.org/debian}" "$codename" "$codename" | "${sudo_cmd[@]}" tee "$deb_src" >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  if ((${#missing[@]})); then
    echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi

if [[ -f "$root/panel/package.json" ]]; then
  if [[ ! -d "$root/panel/node_modules" || "$root/panel/package-lock.json" -nt "$root/panel/node_modules/.package-lock.json" ]]; then
    echo "setup: installing the page's npm packages" >&2
    (cd "$root/panel" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

# The Windows build's WebView2 SDK comes from NuGet into the user's cache.
if [[ -f "$here/packages/windows.txt" ]]; then
  bash "$here/windows/restore-webview2.sh" >/dev/null
fi
