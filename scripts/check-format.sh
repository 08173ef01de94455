#!/usr/bin/env bash
# Fails when a tracked C or C++ source differs from what clang-format makes of it with the
# repository's .clang-format, naming each such file. With --fix, formats them in place. The
# include checker's fixtures are left as they are: their findings name lines and orders.
set -uo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format) ||
  { echo "clang-format is not installed"; exit 1; }
fix=0
[ "${1:-}" = "--fix" ] && fix=1

unformatted=0
while IFS= read -r -d '' file; do
  if ! "$format" --style=file "$file" | cmp -s - "$file"; then
    if [ $fix -eq 1 ]; then
      "$format" -i --style=file "$file"
    else
      echo "not formatted: $file"
      unformatted=$((unformatted + 1))
    fi
  fi
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!tests/structure/fixtures')

if [ $unformatted -ne 0 ]; then
  echo "$unformatted file(s) differ from clang-format --style=file (fix: $0 --fix)"
  exit 1
fi
