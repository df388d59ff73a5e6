#!/usr/bin/env bash
# Fetches the WebView2 SDK package (Microsoft.Web.WebView2, from NuGet) that the Windows window is
# built with, checks it against the SHA-512 pinned here, and unpacks it into a cache outside the
# clone. Prints the unpacked folder on the last line; a second run reuses it and fetches nothing.
# A download whose checksum differs is thrown away unused.
#
# From the package the build takes build/native/include/WebView2.h and ships
# build/native/x64/WebView2Loader.dll beside varnik-crm.exe (the static loader is built for
# Microsoft's compiler only).
set -euo pipefail
version=1.0.3179.45
sha512=02abcc8cce9e1956dfbe2e24fdd4ce625ab3e1ff0139c9ba9abed26433b19f1670f5136ba71c2af91f298dde507b29d9dcc65f090e5dd9b5ebcec219be4e80e9
cache_root=${VARNIK_WINDOWS_DEPS_CACHE:-/var/cache/varnik-crm/windows-deps}
dir=$cache_root/webview2-sdk/$version

if [[ -f $dir/.complete ]]; then echo "$dir"; exit 0; fi

name=microsoft.web.webview2
url=https://api.nuget.org/v3-flatcontainer/$name/$version/$name.$version.nupkg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "webview2-sdk: fetching $name $version" >&2
curl -sSfL --retry 3 -o "$work/package.nupkg" "$url"
if ! echo "$sha512  $work/package.nupkg" | sha512sum --check --status; then
  echo "webview2-sdk: $url does not match the pinned SHA-512; not used" >&2
  exit 1
fi
rm -rf "$dir"
mkdir -p "$dir"
# A .nupkg is a zip file; Python's zipfile spares the build an unzip dependency.
python3 -m zipfile -e "$work/package.nupkg" "$dir"
for f in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll; do
  [[ -f $dir/$f ]] || { echo "webview2-sdk: the package lacks $f" >&2; exit 1; }
done
touch "$dir/.complete"
echo "$dir"
