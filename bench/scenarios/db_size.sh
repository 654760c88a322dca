#!/usr/bin/env bash
# Where the bytes of a recording database go, per table and index (SQLite's dbstat), before and
# after this build's migrations, and the bytes per 1,000 frames.
#
# Usage: db_size.sh BUILD DIR [--in-place]
#   DIR holds a db.sqlite made by an earlier version (generate_db of an older build, or a
#   recording); it is copied into a private folder first, unless --in-place says DIR is already
#   a copy that may be changed. The migrations run through generate_db --migrate, the engine's
#   own opening path.
#
# Bytes are pages in use (page count less the free list): pages a migration frees stay in the
# file as free pages until a VACUUM and are reused by the next rows written.
set -euo pipefail

build=${1:?usage: db_size.sh BUILD DIR [--in-place]}
source_dir=${2:?usage: db_size.sh BUILD DIR [--in-place]}
in_place=${3:-}
build=$(cd "$build" && pwd)
generate_db="$build/bench/generate_db"
extension="$build/glimmerbox-db/libglimmerbox_sqlite_ext.so"
for needed in "$generate_db" "$extension"; do
  [[ -e $needed ]] || { echo "db_size.sh: $needed is missing: build generate_db and glimmerbox_sqlite_ext" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "db_size.sh: the sqlite3 shell is missing" >&2; exit 1; }

if [[ $in_place == --in-place ]]; then
  work=$source_dir
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$source_dir/db.sqlite" "$work/"
  [[ -e $source_dir/db.sqlite-wal ]] && cp "$source_dir/db.sqlite-wal" "$work/"
  [[ -d $source_dir/jieba_dict ]] && cp -r "$source_dir/jieba_dict" "$work/"
fi
db="$work/db.sqlite"

sql() { sqlite3 -bail -cmd ".load ${extension%.so}" "$db" "$@"; }

# name<TAB>bytes for every table and index, largest first, then the total in use.
measure() {
  sql "PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
  sql -separator $'\t' "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC, 1;"
  printf 'in use\t%s\n' "$(sql "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count);" | awk -v size="$(sql 'PRAGMA page_size;')" '{print $1 * size}')"
}

frames=$(sql "SELECT COUNT(*) FROM frames;")
before=$(measure)
started=$(date +%s.%N)
"$generate_db" --migrate "$work"
migrated=$(date +%s.%N)
after=$(measure)

echo "frames: $frames"
echo "migration_seconds: $(echo "$migrated - $started" | bc)"
# One line per table or index in either state: MB before, after, and the change.
join -t $'\t' -a 1 -a 2 -e 0 -o 0,1.2,2.2 <(sort -t $'\t' -k1,1 <<<"$before") <(sort -t $'\t' -k1,1 <<<"$after") |
  sort -t $'\t' -k2,2nr |
  awk -F'\t' '{ printf "%s: %.1f MB before, %.1f MB after, %+.1f MB\n", $1, $2 / 1048576, $3 / 1048576, ($3 - $2) / 1048576 }'
total_before=$(awk -F'\t' '$1 == "in use" {print $2}' <<<"$before")
total_after=$(awk -F'\t' '$1 == "in use" {print $2}' <<<"$after")
awk -v b="$total_before" -v a="$total_after" -v f="$frames" 'BEGIN {
  if (f == 0) f = 1;
  printf "per_1000_frames_before: %.2f MB\n", b / f * 1000 / 1048576;
  printf "per_1000_frames_after: %.2f MB\n", a / f * 1000 / 1048576;
  printf "after_to_before: %.3f\n", a / b;
}'
