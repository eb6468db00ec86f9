#!/usr/bin/env bash
# Installs the pinned S3-compatible test server (the npm package "s3rver")
# into a cache folder of the build tree, once, and prints the path of its
# program. Nothing is installed globally or committed; the relay tests run
# it as a bucket peer on loopback. Exits 3 when node or npm is missing or
# the registry cannot be reached, so that those tests skip.
#   s3rver.sh <cache folder>
set -euo pipefail
version=3.7.1
cache=${1:?usage: s3rver.sh <cache folder>}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
bin="$cache/$version/node_modules/.bin/s3rver"
command -v node >/dev/null || { echo "s3rver: node is not installed" >&2; exit 3; }
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$bin" ] || [ ! -e "$cache/$version/.complete" ]; then
  command -v npm >/dev/null || { echo "s3rver: npm is not installed" >&2; exit 3; }
  rm -rf "$cache/$version"
  mkdir -p "$cache/$version"
  if ! timeout 600 npm install --prefix "$cache/$version" --cache "$cache/npm-cache" --no-save --no-audit \
      --no-fund --no-package-lock --loglevel=error "s3rver@$version" >"$cache/install.log" 2>&1; then
    echo "s3rver: npm install failed (see $cache/install.log)" >&2
    rm -rf "$cache/$version"
    exit 3
  fi
  touch "$cache/$version/.complete"
fi
echo "$bin"
