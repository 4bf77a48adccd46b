# Sourced by the benchmarks: what both need to serve the demo installer and describe it to
# aria2c.

# Makes the served demo installer (705 MB) at $SERVED with $GENERATOR, again only when it is
# missing, has the wrong size or the generator is newer.
make_served_file() {
  mkdir -p "$(dirname "$SERVED")"
  if [ "$(stat -c %s "$SERVED" 2>/dev/null || echo 0)" != "$FILE_SIZE" ] ||
    [ "$GENERATOR" -nt "$SERVED" ]; then
    "$GENERATOR" "$SERVED.part" >/dev/null
    mv -f "$SERVED.part" "$SERVED"
  fi
}

# write_metalink FILE: a Metalink v4 for aria2c with the same 705 MD5 piece digests as our
# table ($TABLE) and the mirror URLs read from standard input, one per line.
write_metalink() {
  {
    echo '<?xml version="1.0" encoding="UTF-8"?>'
    echo '<metalink xmlns="urn:ietf:params:xml:ns:metalink">'
    echo "  <file name=\"$FILE_NAME\">"
    echo "    <size>$FILE_SIZE</size>"
    echo '    <pieces length="1048576" type="md5">'
    { tr ';' '\n' <"$TABLE"; echo; } | grep . | tr 'A-F' 'a-f' | sed 's|.*|      <hash>&</hash>|'
    echo '    </pieces>'
    sed 's|.*|    <url>&</url>|'
    echo '  </file>'
    echo '</metalink>'
  } >"$1"
}
