#!/usr/bin/env bash
# Installs the Debian packages a job needs, only those that are missing.
#   scripts/deps.sh          what the build needs
#   scripts/deps.sh demo     the build and what `make demo` runs (iperf3, ping, ip)
#   scripts/deps.sh test     the build and what the tests run (Open vSwitch, tshark, iperf3,
#                            ping, curl, promtool)
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
build=(g++ cmake make libgtest-dev libgmock-dev googletest libbenchmark-dev clang-format
       clang libclang-rt-14-dev nlohmann-json3-dev libcli11-dev libpcap-dev libyaml-cpp-dev
       libcpp-httplib-dev)
case "${1:-build}" in
build) want=("${build[@]}") ;;
demo) want=("${build[@]}" iproute2 iperf3 iputils-ping) ;;
test) want=("${build[@]}" iproute2 openvswitch-switch tshark iperf3 iputils-ping curl prometheus) ;;
*)
    echo "usage: scripts/deps.sh [build|demo|test]" >&2
    exit 2
    ;;
esac
for p in "${want[@]}"; do
    have "$p" || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0
echo "installing: ${need[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${need[@]}"
