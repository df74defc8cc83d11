#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/ or bench/ is not as clang-format writes it under the
# project's .clang-format, naming each such file and its first differing lines.
#   scripts/check-format.sh [checkout]          check
#   scripts/check-format.sh [checkout] --fix    format them in place
# The layout is clang-format 14's, the one Debian 12 ships (scripts/install-deps.sh installs it);
# another major version can lay out a few constructs differently.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
fix=${2:-}
cd "$root"

tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ -d .git ] || [ -f .git ]; then
  mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h')
else
  mapfile -t files < <(find src tests bench tools -name '*.cpp' -o -name '*.h' | sort)
fi

if [ "$fix" = --fix ]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if ! "$tool" --style=file "$f" | cmp -s - "$f"; then
    bad=$((bad + 1))
    echo "not formatted: $f"
    "$tool" --style=file "$f" | diff -u "$f" - | sed -n '3,14p' || true
  fi
done
if [ "$bad" -ne 0 ]; then
  echo "check-format: $bad of ${#files[@]} files differ from $("$tool" --version | head -1); run scripts/check-format.sh . --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
