#!/bin/sh
# Test launcher: runs one test program in a fresh temporary working directory,
# with stdin from /dev/null, assertion windows switched off and no display
# (a test that needs one starts its own), then removes the directory.
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvtest.XXXXXX") || exit 1
cd "$dir" || exit 1
KIVO_IGNORE_ASSERT=1
export KIVO_IGNORE_ASSERT
unset DISPLAY
"$@" </dev/null
rc=$?
cd / && rm -rf "$dir"
exit $rc
