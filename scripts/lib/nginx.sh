#!/usr/bin/env bash
# A throw-away nginx on loopback that serves a folder as a Cindermark release, with the publishers'
# configuration from deploy/nginx/ and a certificate from a throw-away CA.
#
# As a command:
#   scripts/lib/nginx.sh start STATE_DIR RELEASE_DIR [PREFIX]   prints the origin, e.g. https://127.0.0.1:40123
#   scripts/lib/nginx.sh start-plain STATE_DIR RELEASE_DIR [PREFIX]   the same server without TLS, for
#     tools that speak only plain HTTP; prints e.g. http://127.0.0.1:40124
#   scripts/lib/nginx.sh stop STATE_DIR
# Or sourced, as the functions cm_nginx_start, cm_nginx_start_plain and cm_nginx_stop with the same
# arguments.
#
# STATE_DIR receives the CA (ca.pem: point SSL_CERT_FILE or curl --cacert at it) and the server's key and
# certificate (start-plain makes none of them), the rendered configuration, the logs, the pid file and
# the file "origin". RELEASE_DIR is served under PREFIX (default /client/linux-amd64), so the release's
# base URL is the origin followed by PREFIX and "/". nginx runs as the current user on a free port above
# 1024 of 127.0.0.1; stop ends the master and its workers by their process ids.

_cm_nginx_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

_cm_nginx_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

_cm_nginx_make_ca() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 2 \
    -subj "/CN=Cindermark throw-away CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null || return 1
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null || return 1
  printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext"
  openssl x509 -req -sha256 -days 2 -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null || return 1
  chmod 600 "$dir/ca.key" "$dir/server.key"
}

# SCHEME is https, or http for the same server block with its TLS taken out.
_cm_nginx_render() {
  local dir=$1 port=$2 scheme=$3
  local user_line=""
  # A master started by root would hand its workers to "nobody", who may not read a private
  # temporary folder; keep them with the current user.
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  CINDERMARK_LISTEN="127.0.0.1:$port" CINDERMARK_SERVER_NAME="127.0.0.1 localhost" \
    CINDERMARK_CERT="$dir/server.pem" CINDERMARK_KEY="$dir/server.key" CINDERMARK_ROOT="$dir/www" \
    envsubst '${CINDERMARK_LISTEN} ${CINDERMARK_SERVER_NAME} ${CINDERMARK_CERT} ${CINDERMARK_KEY} ${CINDERMARK_ROOT}' \
    <"$_cm_nginx_repo/deploy/nginx/cindermark.conf" >"$dir/cindermark.conf" || return 1
  if [ "$scheme" = http ]; then
    sed -i -e 's/^\(\s*listen\s.*\)\sssl;$/\1;/' -e '/^\s*ssl_/d' "$dir/cindermark.conf" || return 1
    if grep -Eq '^\s*(listen\s.*\sssl|ssl_)' "$dir/cindermark.conf"; then
      echo "nginx.sh: deploy/nginx/cindermark.conf has TLS settings that start-plain cannot take out" >&2
      return 1
    fi
  fi
  local access="access_log off;"
  [ -n "${CM_NGINX_ACCESS_LOG:-}" ] && access="access_log $dir/access.log;"
  # CM_NGINX_LIMIT_RATE (e.g. "8m") slows each response down, so that a download can be watched.
  local rate=""
  [ -n "${CM_NGINX_LIMIT_RATE:-}" ] && rate="limit_rate ${CM_NGINX_LIMIT_RATE};"
  cat >"$dir/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 512; }
http {
    include /etc/nginx/mime.types;
    $access
    $rate
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/cindermark.conf;
}
CONF
}

cm_nginx_start() { _cm_nginx_start https "$@"; }
cm_nginx_start_plain() { _cm_nginx_start http "$@"; }

_cm_nginx_start() {
  local scheme=$1 dir=$2 release=$3 prefix=${4:-/client/linux-amd64}
  if [ -z "$dir" ] || [ -z "$release" ] || [ ! -d "$release" ]; then
    echo "nginx.sh: start needs a state folder and an existing release folder" >&2
    return 2
  fi
  prefix=/${prefix#/}
  prefix=${prefix%/}
  mkdir -p "$dir/tmp" "$dir/www$(dirname "$prefix")" || return 1
  dir=$(cd "$dir" && pwd)
  release=$(cd "$release" && pwd)
  ln -sfn "$release" "$dir/www$prefix" || return 1
  [ "$scheme" = http ] || [ -f "$dir/server.pem" ] || _cm_nginx_make_ca "$dir" || { echo "nginx.sh: openssl failed" >&2; return 1; }

  # The free port may be taken between the probe and nginx's bind; try a few.
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$(_cm_nginx_free_port) || return 1
    _cm_nginx_render "$dir" "$port" "$scheme" || return 1
    rm -f "$dir/nginx.pid"
    if nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" 2>>"$dir/start.log"; then
      local i
      for i in $(seq 1 100); do
        [ -s "$dir/nginx.pid" ] && break
        sleep 0.05
      done
      echo "$scheme://127.0.0.1:$port" >"$dir/origin"
      echo "$scheme://127.0.0.1:$port"
      return 0
    fi
    grep -q "Address already in use" "$dir/start.log" 2>/dev/null || break
  done
  echo "nginx.sh: nginx did not start:" >&2
  cat "$dir/start.log" >&2 2>/dev/null
  return 1
}

cm_nginx_stop() {
  local dir=$1
  [ -s "$dir/nginx.pid" ] || return 0
  local master pids p i
  master=$(cat "$dir/nginx.pid")
  # Gather the workers first: once the master is gone they can no longer be found by their parent.
  pids="$master $(ps -o pid= --ppid "$master" 2>/dev/null | tr '\n' ' ')"
  kill -TERM "$master" 2>/dev/null
  for i in $(seq 1 100); do
    local alive=0
    for p in $pids; do
      kill -0 "$p" 2>/dev/null && alive=1
    done
    [ "$alive" -eq 0 ] && break
    sleep 0.05
  done
  for p in $pids; do
    kill -KILL "$p" 2>/dev/null
  done
  rm -f "$dir/nginx.pid"
  return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    start) shift; cm_nginx_start "$@" ;;
    start-plain) shift; cm_nginx_start_plain "$@" ;;
    stop) shift; cm_nginx_stop "$@" ;;
    *) echo "usage: $0 start|start-plain STATE_DIR RELEASE_DIR [PREFIX] | stop STATE_DIR" >&2; exit 2 ;;
  esac
fi
