#!/usr/bin/env bash
# The main job: two emulated hosts, an LACP aggregation between them.
set -euo pipefail
echo "linkweave: the demo is not there yet; the build above is what exists so far." >&2
exit 1
