#!/usr/bin/env bash
# Builds the Debian package from a build tree: package.sh [BUILD-DIR] (default build).
# Builds only what the package holds, then runs CPack; prints the package's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(cd "${1:-$root/build}" && pwd)
cmake --build "$dir" -j "${XIMORA_JOBS:-$(nproc)}" \
  --target ximora_plugin ximora-host ximora-service ximora-pki >/dev/null
(cd "$dir" && cpack -G DEB -B "$dir/package" >/dev/null)
ls -t "$dir"/package/ximora_*.deb | head -1
