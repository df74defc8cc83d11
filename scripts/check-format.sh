#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/, bench/ or tools/ is not as clang-format writes it under
# the project's .clang-format, naming each such file and its first differing lines.
#   scripts/check-format.sh [checkout]          check
#   scripts/check-format.sh [checkout] --fix    format them in place
# The layout is clang-format 14's, the one Debian 12 ships (scripts/install-deps.sh installs it).
# Another major version lays out some constructs differently, so with one the check does not
# run: it would name files nobody changed.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
fix=${2:-}
cd "$root"

expected=14
tool=$(command -v clang-format-$expected || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "check-format: clang-format $expected is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
version=$("$tool" --version | head -1)
major=$(sed -n 's/.*clang-format version \([0-9]*\).*/\1/p' <<<"$version")
if [ "$major" != "$expected" ]; then
  echo "check-format: the sources are laid out as clang-format $expected writes them, but $tool is" \
    "\"$version\", which lays out some constructs differently; install clang-format $expected" \
    "(scripts/install-deps.sh does, or put clang-format-$expected on the PATH) to check or fix" \
    "the layout" >&2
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

# One run over every file; it names each line that would change.
status=0
said=$("$tool" --style=file --dry-run --Werror "${files[@]}" 2>&1) || status=$?
mapfile -t bad < <(sed -n 's/^\(.*\):[0-9][0-9]*:[0-9][0-9]*: error: code should be clang-formatted.*/\1/p' \
  <<<"$said" | awk '!seen[$0]++')
if [ "$status" -ne 0 ] && [ "${#bad[@]}" -eq 0 ]; then
  # It failed for another reason (an unreadable file, a broken .clang-format): show why.
  echo "$said" >&2
  echo "check-format: $tool failed (status $status)" >&2
  exit 1
fi
for f in "${bad[@]}"; do
  echo "not formatted: $f"
  "$tool" --style=file "$f" | diff -u "$f" - | sed -n '3,14p' || true
done
if [ "${#bad[@]}" -ne 0 ]; then
  echo "check-format: ${#bad[@]} of ${#files[@]} files differ from $version; run scripts/check-format.sh . --fix" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
