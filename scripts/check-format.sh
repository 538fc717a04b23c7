#!/bin/sh
# Fails, naming the files, when a C++ source of the repository is not as
# clang-format (Debian 12's, version 14) writes it with the repository's
# .clang-format. `scripts/check-format.sh --fix` rewrites them instead.
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--fix" ]; then
    git ls-files '*.cpp' '*.hpp' '*.h' | xargs clang-format -i
    exit 0
fi
bad=""
for f in $(git ls-files '*.cpp' '*.hpp' '*.h'); do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then bad="$bad $f"; fi
done
if [ -n "$bad" ]; then
    echo "check-format: not formatted as .clang-format says (scripts/check-format.sh --fix):" >&2
    for f in $bad; do echo "  $f" >&2; done
    exit 1
fi
