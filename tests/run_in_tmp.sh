#!/bin/sh
# Test launcher: runs one test program in a fresh temporary working directory,
# with stdin from /dev/null and assertion windows switched off, then removes
# the directory.
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvtest.XXXXXX") || exit 1
cd "$dir" || exit 1
KIVO_IGNORE_ASSERT=1
export KIVO_IGNORE_ASSERT
"$@" </dev/null
rc=$?
cd / && rm -rf "$dir"
exit $rc
