#!/bin/sh
# The local demo publisher: nginx on 127.0.0.1 acting as the twelve demo mirror hosts, the
# downloader page and the completion report endpoint.
#
#   sh scripts/publisher.sh [options] start|stop|status
#
#   --dir DIR        the publisher's folder (default ${XDG_DATA_HOME:-$HOME/.local/share}/fetchwell-demo)
#   --base-port N    the page and report port; mirrors use N+1 .. N+12 (default 18080)
#   --file PATH      serve this file instead of DIR/files/ef_setup_3.0.0.exe
#   --rate RATE      throttle each mirror connection to RATE bytes a second from its first
#                    byte, 1 MiB block requests included (e.g. 500k or 4m; k = 1024 bytes,
#                    m = 1048576); default none
#
# Everything the publisher writes (config, pid, logs, temp files, the page, the served file)
# lives in DIR. `stop` ends only the nginx master whose pid is in DIR/nginx.pid, and only
# when that process still runs our config. Report queries are appended to DIR/logs/report.log.
set -eu

SOURCE_DIR=$(cd "$(dirname "$0")/.." && pwd)
SERVED_PATH=/ef/20081112/ef_setup_3.0.0.exe
FILE_NAME=ef_setup_3.0.0.exe
FILE_SIZE=739053359
MIRROR_COUNT=12

DIR="${XDG_DATA_HOME:-$HOME/.local/share}/fetchwell-demo"
BASE_PORT=18080
FILE=""
RATE=""

usage() {
  sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
}

die() {
  printf 'publisher: %s\n' "$*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --dir) DIR=${2:?--dir needs a folder}; shift 2 ;;
    --base-port) BASE_PORT=${2:?--base-port needs a number}; shift 2 ;;
    --file) FILE=${2:?--file needs a path}; shift 2 ;;
    --rate) RATE=${2:?--rate needs a rate}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) die "unknown option $1 (see --help)" ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { usage >&2; exit 2; }
COMMAND=$1

case "$BASE_PORT" in
  ''|*[!0-9]*) die "--base-port must be a number" ;;
esac
if [ "$BASE_PORT" -lt 1024 ] || [ $((BASE_PORT + MIRROR_COUNT)) -gt 65535 ]; then
  die "--base-port must lie between 1024 and $((65535 - MIRROR_COUNT))"
fi
case "$RATE" in
  '') ;;
  [!0-9]*|*[!0-9kKmM]*|*[kKmM]?*) die "--rate must look like 500k or 4m" ;;
esac

# nginx's limit_rate lets the first second's worth of a response go at once and then waits
# after each write for as long as that write should have taken; on loopback one write takes a
# whole 1 MiB block, so blocks were hardly slowed. Writes of a 128th of a second's worth
# (32k at least) keep every response, short ones too, at the rate.
RATE_CHUNK=""
if [ -n "$RATE" ]; then
  case "$RATE" in
    *[kK]) rate_bytes=$((${RATE%?} * 1024)) ;;
    *[mM]) rate_bytes=$((${RATE%?} * 1048576)) ;;
    *) rate_bytes=$RATE ;;
  esac
  [ "$rate_bytes" -gt 0 ] || die "--rate must be more than 0"
  chunk=$((rate_bytes / 128))
  [ "$chunk" -ge 32768 ] || chunk=32768
  RATE_CHUNK=$chunk
fi

DIR=$(realpath -m -- "$DIR")
PID_FILE="$DIR/nginx.pid"
CONF="$DIR/nginx.conf"
[ -n "$FILE" ] || FILE="$DIR/files/$FILE_NAME"
FILE=$(realpath -m -- "$FILE")

# nginx reads these paths from its config: refuse text that would change its meaning there.
check_config_text() {
  case "$1" in
    *'"'*|*\\*|*'$'*|*';'*|*'{'*|*'}'*|*'
'*) die "unsupported character in path: $1" ;;
  esac
}

# Prints the pid of our running nginx master, or nothing.
running_pid() {
  [ -f "$PID_FILE" ] || return 0
  pid=$(tr -cd '0-9' <"$PID_FILE")
  [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] || return 0
  # A pid the system has given to another process since does not count.
  if tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$CONF"; then
    echo "$pid"
  fi
}

# Without ss (iproute2) the check is left to nginx, whose bind error is reported below.
port_in_use() {
  command -v ss >/dev/null 2>&1 && [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
}

port_taken_message() {
  echo "port $1 on 127.0.0.1 is already in use by another program.
  Stop that program, or run the publisher on other ports with --base-port N (uses N .. N+$MIRROR_COUNT)."
}

ports() {
  p=$BASE_PORT
  while [ "$p" -le $((BASE_PORT + MIRROR_COUNT)) ]; do
    echo "$p"
    p=$((p + 1))
  done
}

write_config() {
  mkdir -p "$DIR/logs" "$DIR/temp" "$DIR/www"
  rm -rf "$DIR/www/downloader"
  cp -R "$SOURCE_DIR/publisher/downloader" "$DIR/www/downloader"
  {
    # As root the workers would otherwise run as nobody, who cannot read the user's folder.
    [ "$(id -u)" = 0 ] && echo "user root;"
    cat <<EOF
worker_processes 2;
pid "$PID_FILE";
error_log "$DIR/logs/error.log" warn;
events { worker_connections 512; }
http {
  types { text/html html; image/svg+xml svg; application/octet-stream exe; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  sendfile_max_chunk 512k;
  keepalive_requests 100000;
  server_tokens off;
  client_body_temp_path "$DIR/temp/client_body";
  proxy_temp_path "$DIR/temp/proxy";
  fastcgi_temp_path "$DIR/temp/fastcgi";
  uwsgi_temp_path "$DIR/temp/uwsgi";
  scgi_temp_path "$DIR/temp/scgi";
  log_format mirror '\$server_port [\$time_local] "\$request" \$status \$body_bytes_sent "\$http_range"';
  log_format report '\$args';
  access_log "$DIR/logs/access.log" mirror;

  server {
    listen 127.0.0.1:$BASE_PORT;
    root "$DIR/www";
    location = / { return 302 /downloader/; }
    location /downloader/ { charset utf-8; index index.html; }
    location = /favicon.ico { access_log off; log_not_found off; return 204; }
    location = /downloader.php {
      access_log "$DIR/logs/report.log" report;
      default_type text/plain;
      return 200 "OK\n";
    }
  }
EOF
    for p in $(ports); do
      [ "$p" = "$BASE_PORT" ] && continue
      # A small send buffer keeps a throttled 1 MiB answer from leaving at once into the
      # socket buffers, which would make the throttle moot on loopback.
      cat <<EOF
  server {
    listen 127.0.0.1:$p${RATE:+ sndbuf=64k};
    ${RATE:+limit_rate $RATE; sendfile_max_chunk $RATE_CHUNK;}
    location = $SERVED_PATH { alias "$FILE"; }
    location / { return 404; }
  }
EOF
    done
    echo "}"
  } >"$CONF"
}

do_start() {
  check_config_text "$DIR"
  check_config_text "$FILE"
  pid=$(running_pid)
  if [ -n "$pid" ]; then
    echo "The demo publisher is already running (pid $pid, folder $DIR); nothing to do."
    echo "Stop it first with: sh scripts/publisher.sh${DIR_OPTION} stop"
    exit 0
  fi
  [ -f "$FILE" ] || die "no file to serve at $FILE
  make it with: build/bin/fetchwell-demo-installer \"$FILE\""
  size=$(stat -c %s "$FILE")
  [ "$size" = "$FILE_SIZE" ] ||
    echo "publisher: warning: $FILE holds $size bytes, not the demo installer's $FILE_SIZE" >&2
  for p in $(ports); do
    port_in_use "$p" && die "$(port_taken_message "$p")"
  done
  mkdir -p "$DIR"
  write_config
  rm -f "$PID_FILE"
  if ! nginx -p "$DIR/" -e "$DIR/logs/error.log" -c "$CONF" 2>"$DIR/logs/start.log"; then
    taken=$(sed -n 's/.*bind() to 127\.0\.0\.1:\([0-9]*\) failed.*in use.*/\1/p' "$DIR/logs/start.log" | head -n 1)
    [ -n "$taken" ] && die "$(port_taken_message "$taken")"
    cat "$DIR/logs/start.log" >&2
    die "nginx did not start (see $DIR/logs/error.log)"
  fi
  # The master writes its pid file once every port is bound.
  i=0
  while [ -z "$(running_pid)" ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  pid=$(running_pid)
  [ -n "$pid" ] || die "nginx did not come up (see $DIR/logs/error.log)"
  echo "$BASE_PORT" >"$DIR/base-port"
  echo "Demo publisher running (pid $pid): page http://127.0.0.1:$BASE_PORT/downloader/,"
  echo "  mirrors on ports $((BASE_PORT + 1))..$((BASE_PORT + MIRROR_COUNT)), reports in $DIR/logs/report.log"
}

do_stop() {
  pid=$(running_pid)
  if [ -z "$pid" ]; then
    rm -f "$PID_FILE"
    echo "The demo publisher is not running (folder $DIR)."
    return 0
  fi
  kill -TERM "$pid"
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    die "nginx (pid $pid) did not stop within 10 s"
  fi
  rm -f "$PID_FILE"
  echo "Demo publisher stopped."
}

do_status() {
  pid=$(running_pid)
  if [ -n "$pid" ]; then
    base=$(cat "$DIR/base-port" 2>/dev/null || echo "$BASE_PORT")
    echo "running (pid $pid, folder $DIR, page port $base, mirror ports $((base + 1))..$((base + MIRROR_COUNT)))"
    return 0
  fi
  echo "not running (folder $DIR)"
  return 3
}

DIR_OPTION=""
[ "$DIR" = "${XDG_DATA_HOME:-$HOME/.local/share}/fetchwell-demo" ] || DIR_OPTION=" --dir $DIR"

case "$COMMAND" in
  start) do_start ;;
  stop) do_stop ;;
  status) do_status ;;
  *) usage >&2; exit 2 ;;
esac
