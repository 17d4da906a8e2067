#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration
# and window tests, the same tests under AddressSanitizer + UBSan, a short run
# of the parser's fuzzer, the checks of the Debian package, and a short soak
# of the window.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh test
# Node packages for the second test broker (aedes), installed from the npm registry.
if [ -f tests/brokers/package.json ]; then
  (cd tests/brokers && npm install --no-audit --no-fund --loglevel=error)
fi

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== fuzzing the parser (clang, libFuzzer) =="
cmake -S . -B build-fuzz -G Ninja -DVYR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ > /dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure

echo "== tests under AddressSanitizer + UBSan =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVYR_BUILD_BENCH=OFF > /dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-asan

echo "== the build, with the tests, and the Debian package made from it =="
# One build serves both: the tests run the very programs that are packaged,
# built with Debian's release and hardening flags.
VYR_PACKAGE_BUILD_DIR=build bash scripts/package.sh -DVYR_BUILD_TESTS=ON -DVYR_BUILD_BENCH=ON
bash tests/package/check-package.sh build/vyr-mqtt_*.deb

echo "== tests =="
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== the window's soak, as long as the time allows =="
# Half an hour of the 50 msg/s stream over 2,000 topics, sent at 1,000 msg/s:
# the window's memory each stream minute, and every message in its data files
# (the bench fails otherwise). The day-long run is by hand: --minutes 1440.
build/bench/app/window_soak_bench --minutes 30 --rate 1000
