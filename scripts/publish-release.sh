#!/usr/bin/env bash
# Builds a release, signs it and writes the update manifest:
#   scripts/publish-release.sh BASE_URL [OUT_DIR]
# BASE_URL is the https address the files will be served from (the manifest address configured
# in the build is BASE_URL/latest.json). OUT_DIR defaults to build/publish.
# Environment:
#   TALVORA_MINISIGN_SECRET_KEY  path of the minisign secret key (kept outside the repository)
#   TALVORA_MINISIGN_PASSWORD    its password (read from standard input by minisign); unset:
#                                minisign asks on the terminal, or a key made with -W needs none
#   TALVORA_RELEASE_NOTES        the release notes shown with the offer (optional)
#   TALVORA_UPDATE_MANIFEST_URL, TALVORA_UPDATE_PUBLIC_KEY, TALVORA_UPDATE_CA_FILE
#                                passed to both builds so that the release can update itself
# Writes talvora-<version>-linux-x86_64.tar.gz, Talvora_<version>_x64-setup.exe, a .minisig for
# each, and latest.json.
set -euo pipefail
cd "$(dirname "$0")/.."
base_url=${1:?usage: publish-release.sh BASE_URL [OUT_DIR]}
base_url=${base_url%/}
out=$(realpath -m "${2:-build/publish}")
[[ "$base_url" == https://* ]] || { echo "BASE_URL must be https" >&2; exit 1; }
key=${TALVORA_MINISIGN_SECRET_KEY:?set TALVORA_MINISIGN_SECRET_KEY to the minisign secret key}
[[ -r "$key" ]] || { echo "cannot read $key" >&2; exit 1; }
version=$(sed -n 's/^project(talvora VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
mkdir -p "$out"

settings=()
for name in TALVORA_UPDATE_MANIFEST_URL TALVORA_UPDATE_PUBLIC_KEY TALVORA_UPDATE_CA_FILE; do
  settings+=("-D$name=${!name:-}")
done

# Linux: the program in an archive unpacked into ~/.local/opt/talvora/<version>.
cmake --preset release "${settings[@]}" >/dev/null
cmake --build --preset release -j2 --target talvora
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 755 build/release/app/talvora "$stage/talvora"
linux_file="talvora-$version-linux-x86_64.tar.gz"
tar -czf "$out/$linux_file" -C "$stage" talvora

# Windows: the NSIS installer, run silently by the updater.
cmake --preset windows-release "${settings[@]}" >/dev/null
cmake --build --preset windows-release -j2 --target talvora-installer
windows_file="Talvora_${version}_x64-setup.exe"
cp "build/windows-release/app/$windows_file" "$out/$windows_file"

sign() {  # sign FILE PLATFORM
  local options=(-S -s "$key" -m "$out/$1" -x "$out/$1.minisig" -t "talvora $version $2")
  if [[ -n "${TALVORA_MINISIGN_PASSWORD:-}" ]]; then
    printf '%s\n' "$TALVORA_MINISIGN_PASSWORD" | minisign "${options[@]}" >/dev/null
  else
    minisign "${options[@]}" >/dev/null  # asks on the terminal when the key has a password
  fi
}
sign "$linux_file" linux-x86_64
sign "$windows_file" windows-x86_64

python3 - "$out" "$version" "$base_url" "$linux_file" "$windows_file" <<'PY'
import base64, datetime, json, os, sys
out, version, base, linux_file, windows_file = sys.argv[1:6]
def entry(name):
    with open(os.path.join(out, name + ".minisig"), "rb") as f:
        return {"url": f"{base}/{name}", "signature": base64.b64encode(f.read()).decode()}
manifest = {
    "version": version,
    "notes": os.environ.get("TALVORA_RELEASE_NOTES", ""),
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64": entry(linux_file), "windows-x86_64": entry(windows_file)},
}
with open(os.path.join(out, "latest.json"), "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "release $version written to $out: upload its files to $base_url/"
