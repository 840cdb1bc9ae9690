#!/bin/sh
# Plays one save of the game on a snapshot folder, so that a page can be tried in each state.
# The four files get the current time, as when the game writes them, and the helper says
# "processing"; when Enter is pressed (or the input ends) they get the sample roster time,
# 2026-01-01 12:00:00 UTC, and the helper says "ready" again.
#   examples/game-save.sh [FOLDER]        FOLDER: examples/snapshots when left out
#   examples/game-save.sh [FOLDER] </dev/null    only sets the roster time: "ready" at once
set -eu
folder=${1:-$(dirname "$0")/snapshots}
roster_time=2026-01-01T12:00:00Z
cd "$folder"
files="PlayerHeroesModel.dat PlayerAnimasModel.dat PlayerModel.dat PlayerRelicsModel.dat"
for f in $files; do
  [ -f "$f" ] || { echo "game-save.sh: no $f in $folder" >&2; exit 2; }
done
touch $files
echo "saving: the helper says \"processing\" (Enter ends the save)"
read -r _ || true
touch -d "$roster_time" $files
echo "saved at $roster_time: the helper says \"ready\""
