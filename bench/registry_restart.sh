#!/bin/sh
# The registry restart measured over 20 rounds (docs/reliability.md): registryd killed with
# SIGKILL and started again under 4 hosts holding 1,000 names and 32 clients calling held
# references. Prints how long every name took to be listed again after the new registry
# accepted (median and worst), and the calls made, failed and wrong.
#
#   bench/registry_restart.sh [BUILD_DIR]   (default: build; prefix with taskset -c 0,1 for 2 cores)
set -eu
build=${1:-build}
VANTLE_RESTART_ROUNDS=${VANTLE_RESTART_ROUNDS:-20} "$build/bin/restart_test" | grep '^restart:'
