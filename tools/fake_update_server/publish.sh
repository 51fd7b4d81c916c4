#!/bin/sh
# Signs an update package and writes the manifest that offers it.
# Usage: publish.sh <secret key> <package> <version> <package url> <manifest> [platform]
# The trusted comment is "tavlinor <version> <platform>" (platform default
# linux-x86_64): the updater installs only a package whose signed version is
# the offered one and newer than the running one.
set -eu
key=$1 package=$2 version=$3 url=$4 manifest=$5 platform=${6:-linux-x86_64}
rm -f "$package.minisig"
minisign -S -W -s "$key" -m "$package" -t "tavlinor $version $platform" >/dev/null
python3 - "$version" "$url" "$package.minisig" "$manifest" <<'PY'
import json, sys
version, url, sig, manifest = sys.argv[1:]
with open(sig) as f:
    signature = f.read()
with open(manifest, "w") as f:
    json.dump({"version": version, "notes": "Notes for " + version, "url": url, "signature": signature}, f)
PY
