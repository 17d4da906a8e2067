#!/usr/bin/env bash
# Builds the Debian package vyr-mqtt_<version>_<arch>.deb with CPack in the
# build folder (build-pkg, or $VYR_PACKAGE_BUILD_DIR) and checks it with
# lintian; prints the package's path last. Further arguments go to CMake, so
# that the tests can be built in the same folder with the same flags.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${VYR_PACKAGE_BUILD_DIR:-build-pkg}

bash scripts/install-deps.sh package
# Debian's hardening flags (stack protector, fortify, relro, bind-now).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVYR_BUILD_TESTS=OFF -DVYR_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" "$@" > /dev/null
cmake --build "$out" -j "$(nproc)"
rm -f "$out"/vyr-mqtt_*.deb
(cd "$out" && cpack -G DEB > /dev/null)
deb=$(ls "$out"/vyr-mqtt_*.deb)

echo "== lintian =="
lintian --fail-on error,warning --display-info "$deb"
echo "$deb"
