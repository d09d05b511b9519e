#!/usr/bin/env bash
# Rebuilds every sample instance group under samples/ from its JSON source
# with the built igkit. With --check, writes them to a temporary directory instead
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
igkit="$build/tools/igkit/igkit"
if [[ ! -x "$igkit" ]]; then
	echo "make-samples: $igkit is missing; build first (make build)" >&2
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
	"village.json 5 village.ig"
	"old/small.json 0 old/v0.ig"
	"old/small.json 1 old/v1.ig"
	"old/small.json 2 old/v2.ig"
	"old/small.json 3 old/v3.ig"
	"old/small.json 4 old/v4.ig"
	"old/small.json 5 old/v5.ig"
)

status=0
for entry in "${samples[@]}"; do
	read -r source version target <<<"$entry"
	"$igkit" build --version "$version" "$root/samples/$source" -o "$out/$target"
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
