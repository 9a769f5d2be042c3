#!/usr/bin/env bash
# The package as an operator gets it: built with CPack, extracted with dpkg-deb -x into a
# temporary root, and its own ximora-host run from there (--version, then doctor against the
# package's own stand-in service). package_test.sh BUILD-DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
source "$root/scripts/work_dir.sh"
work_dir package

(cd "$build" && cpack -G DEB -B "$work/cpack" >/dev/null)
deb=$(ls "$work"/cpack/ximora_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || { echo "no libssl3 in Depends"; exit 1; }
dpkg-deb -x "$deb" "$work/root"
usr="$work/root/usr"
for path in lib/ximora/libximora_plugin.so bin/ximora-host bin/ximora-service bin/ximora-pki \
            share/doc/ximora/Marlevon.conf.example share/doc/ximora/README.md \
            share/doc/ximora/CHANGELOG.md share/doc/ximora/docs/operating.md; do
  [ -e "$usr/$path" ] || { echo "missing $path"; exit 1; }
done

# The debug symbols lie where GDB's debug-link lookup finds them: under lib/debug, at the
# library's absolute directory (/usr/lib/ximora in the package).
library=$(readlink -f "$usr/lib/ximora/libximora_plugin.so")
debug="$usr/lib/debug/usr/lib/ximora/$(basename "$library").debug"
[ -f "$debug" ] || { echo "no debug file at ${debug#"$usr"/}"; exit 1; }
readelf --string-dump=.gnu_debuglink "$library" | grep -qF " $(basename "$debug")" ||
  { echo "the library's debug link does not name $(basename "$debug")"; exit 1; }
if readelf -S "$library" | grep -q '\.debug_info'; then
  echo "the library is not stripped"; exit 1
fi
if command -v gdb >/dev/null; then
  gdb -nx -batch -ex "set sysroot $work/root" -ex "set debug-file-directory $usr/lib/debug" \
    -ex "file $library" -ex "info line plugin_get_version" >"$work/gdb" 2>&1
  grep -q '^Line [0-9]* of "' "$work/gdb" ||
    { cat "$work/gdb"; echo "GDB finds no line numbers through the debug link"; exit 1; }
fi

# The extracted host finds the extracted plug-in, not the build tree's.
env -u XIMORA_PLUGIN "$usr/bin/ximora-host" --version | tee "$work/version"
grep -q "($usr/lib/ximora/libximora_plugin.so)" "$work/version"
# And it looks nowhere else: away from its prefix it loads no plug-in, and it holds no path of the
# tree it was built in.
mkdir -p "$work/alone/bin"
cp "$usr/bin/ximora-host" "$work/alone/bin/"
if env -u XIMORA_PLUGIN "$work/alone/bin/ximora-host" --version >"$work/alone.out" 2>&1; then
  cat "$work/alone.out"; echo "the host loaded a plug-in from outside its prefix"; exit 1
fi
grep -qF "not loaded from $work/alone/lib/ximora/libximora_plugin.so" "$work/alone.out"
if grep -aqF "$build/" "$usr/bin/ximora-host"; then
  echo "the installed host holds a path of the build tree"; exit 1
fi

"$usr/bin/ximora-pki" mint --root "$build/trust" --out "$work/pki" --partitions 1001,1002 >/dev/null
mkfifo "$work/ready"
"$usr/bin/ximora-service" --pki "$work/pki" --port 0 >"$work/ready" 2>/dev/null &
service_pid=$!
read -r ready_line <"$work/ready"
port=${ready_line#ready port=}
port=${port%% *}
cat >"$work/Marlevon.conf" <<CONF
REST = {
   ServerName = 127.0.0.1;
   ServerPort = $port;
   CABundleFile = $work/pki/tls/ca-bundle.pem;
   AppLogLevel = error;
}
XTC = {
   PartitionCAPath = $work/pki/ca.pem;
   PartitionCertPath00 = $work/pki/partition-1001.pem;
   PartitionCertPath01 = $work/pki/partition-1002.pem;
   TimeoutSec = 120;
}
CONF
env -u XIMORA_PLUGIN MarlevonConfigurationPath="$work" "$usr/bin/ximora-host" doctor
