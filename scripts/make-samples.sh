#!/usr/bin/env bash
# Rebuilds every sample instance group under samples/ from its text form with
# the built igmake. With --check, writes them to a temporary directory instead
# and reports every committed file that differs from its source.
#
#   scripts/make-samples.sh [--check] [BUILD_DIR]     (BUILD_DIR: build)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
check=0
if [[ "${1:-}" == "--check" ]]; then
	check=1
	shift
fi
build="${1:-$root/build}"
igmake="$build/tools/igmake/igmake"
if [[ ! -x "$igmake" ]]; then
	echo "make-samples: $igmake is missing; build first (make build)" >&2
	exit 1
fi

out="$root/samples"
if (( check )); then
	out="$(mktemp -d)"
	trap 'rm -rf "$out"' EXIT
	mkdir -p "$out/old"
fi

# source, version, file written
samples=(
	"village.txt 5 village.ig"
	"old/small.txt 0 old/v0.ig"
	"old/small.txt 1 old/v1.ig"
	"old/small.txt 2 old/v2.ig"
	"old/small.txt 3 old/v3.ig"
	"old/small.txt 4 old/v4.ig"
	"old/small.txt 5 old/v5.ig"
)

status=0
for entry in "${samples[@]}"; do
	read -r source version target <<<"$entry"
	"$igmake" --version "$version" "$root/samples/$source" "$out/$target"
	if (( check )); then
		if cmp -s "$out/$target" "$root/samples/$target"; then
			echo "same     samples/$target"
		else
			echo "DIFFERS  samples/$target (from samples/$source at version $version)"
			status=1
		fi
	else
		echo "wrote    samples/$target"
	fi
done
exit $status
