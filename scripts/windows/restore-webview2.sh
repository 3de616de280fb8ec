#!/usr/bin/env bash
# Restores the WebView2 SDK (NuGet package Microsoft.Web.WebView2, pinned) into the user's cache and
# prints the package's native folder (include/WebView2.h, x64/WebView2Loader.dll and its import
# library). Idempotent: a restored version answers at once. The Windows build calls this at
# configure time; scripts/setup.sh calls it so a fresh machine has it before the first build.
set -euo pipefail
version=1.0.3719.77
cache="${XDG_CACHE_HOME:-$HOME/.cache}/talvora/webview2-sdk-$version"
native="$cache/packages/microsoft.web.webview2/$version/build/native"

if [[ ! -f $cache/.restored ]]; then
  command -v dotnet >/dev/null || { echo "restore-webview2: dotnet is not installed" >&2; exit 1; }
  mkdir -p "$cache"
  # A restore-only project: nothing is built from it, it only names the package.
  cat >"$cache/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="$version" />
  </ItemGroup>
</Project>
PROJECT
  export DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
  if ! dotnet restore "$cache/restore.csproj" --packages "$cache/packages" >"$cache/restore.log" 2>&1; then
    cat "$cache/restore.log" >&2
    echo "restore-webview2: NuGet did not deliver Microsoft.Web.WebView2 $version" >&2
    exit 1
  fi
  for file in include/WebView2.h x64/WebView2Loader.dll x64/WebView2Loader.dll.lib; do
    [[ -f $native/$file ]] || { echo "restore-webview2: the package lacks $file" >&2; exit 1; }
  done
  touch "$cache/.restored"
fi
echo "$native"
