#!/usr/bin/env bash
# The rooms of app/, top first: each may include only the rooms after it.
# Prints every include that reaches a room above its own, and every source
# outside a room, and fails when there is one.
#
#   scripts/app-rooms.sh [source-folder]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}/app"
rooms=(window run tree service)
status=0
for ((low = 1; low < ${#rooms[@]}; ++low)); do
  for ((high = 0; high < low; ++high)); do
    if grep -rn --include='*.h' --include='*.cpp' "#include \"app/${rooms[high]}/" "${rooms[low]}"; then
      echo "app/${rooms[low]}/ includes app/${rooms[high]}/, a room above it" >&2
      status=1
    fi
  done
done
for file in *.h *.cpp; do
  [ -e "$file" ] && [ "$file" != main.cpp ] && { echo "app/$file is in no room" >&2; status=1; }
done
exit "$status"
