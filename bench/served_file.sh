# Sourced by the benchmarks: makes the served demo installer (705 MB) at $SERVED with
# $GENERATOR, again only when it is missing, has the wrong size or the generator is newer.
make_served_file() {
  mkdir -p "$(dirname "$SERVED")"
  if [ "$(stat -c %s "$SERVED" 2>/dev/null || echo 0)" != "$FILE_SIZE" ] ||
    [ "$GENERATOR" -nt "$SERVED" ]; then
    "$GENERATOR" "$SERVED.part" >/dev/null
    mv -f "$SERVED.part" "$SERVED"
  fi
}
