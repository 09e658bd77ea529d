#!/usr/bin/env bash
# A throwaway PACS for the tests: Debian's Orthanc with its DICOMweb plugin,
# run as an ordinary process (not the system service) on a free loopback
# port, with its configuration and storage in a private temporary folder.
#
#   dir=$(scripts/orthanc.sh start)   # prints the folder; Orthanc answers when it returns
#   source "$dir/env"                 # TARVELIN_TEST_DICOMWEB_URL, TARVELIN_DICOMWEB_AUTH_FILE
#   scripts/orthanc.sh stop "$dir"    # stops it by its PID and removes the folder
#
# HTTP authentication is on, with a user and password generated for this
# run: they are in the configuration and in "$dir/credentials" (user:password,
# mode 0600), never on a command line. An instance whose Series Description is
# "tarvelin refused" is refused (a Lua filter), for the tests of a store the
# server does not keep.
set -euo pipefail

PLUGIN=${ORTHANC_DICOMWEB_PLUGIN:-/usr/share/orthanc/plugins/libOrthancDicomWeb.so}
ORTHANC=${ORTHANC:-/usr/sbin/Orthanc}
START_SECONDS=${ORTHANC_START_SECONDS:-60}

die() { echo "orthanc.sh: $*" >&2; exit 1; }

start() {
  [[ -x $ORTHANC ]] || die "Orthanc is not installed ($ORTHANC; scripts/install-deps.sh installs orthanc)"
  [[ -f $PLUGIN ]] || die "the DICOMweb plugin is not installed ($PLUGIN; package orthanc-dicomweb)"
  command -v python3 >/dev/null || die "python3 is needed to pick a port and wait for Orthanc"
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvelin-orthanc.XXXXXX")  # 0700
  umask 077
  mkdir "$dir/storage"
  # A free loopback port (bound and released: another process could take it
  # in between, in which case Orthanc fails to start and says so below).
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  local user password
  user=tarvelin-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s:%s\n' "$user" "$password" >"$dir/credentials"
  # A refusing archive, for the tests of a store the server does not keep:
  # any instance whose Series Description is "tarvelin refused" is refused.
  cat >"$dir/refuse.lua" <<'LUA'
function ReceivedInstanceFilter(dicom, origin, info)
  return dicom.SeriesDescription ~= 'tarvelin refused'
end
LUA
  cat >"$dir/orthanc.json" <<JSON
{
  "Name": "tarvelin-test",
  "StorageDirectory": "$dir/storage",
  "IndexDirectory": "$dir/storage",
  "StorageCompression": false,
  "Plugins": ["$PLUGIN"],
  "LuaScripts": ["$dir/refuse.lua"],
  "HttpServerEnabled": true,
  "HttpPort": $port,
  "RemoteAccessAllowed": false,
  "AuthenticationEnabled": true,
  "RegisteredUsers": {"$user": "$password"},
  "HttpCompressionEnabled": false,
  "HttpThreadsCount": 8,
  "KeepAlive": true,
  "OrthancExplorerEnabled": false,
  "WebDavEnabled": false,
  "DicomServerEnabled": false,
  "SaveJobs": false,
  "ConcurrentJobs": 2,
  "StableAge": 1,
  "DicomWeb": {
    "Enable": true,
    "Root": "/dicom-web/",
    "EnableWado": false,
    "Host": "127.0.0.1:$port",
    "Ssl": false,
    "StudiesMetadata": "Full",
    "SeriesMetadata": "Full"
  }
}
JSON
  # setsid: Orthanc gets its own process group, away from the caller's
  # terminal signals; the caller stops it by PID.
  setsid "$ORTHANC" --logdir="$dir" "$dir/orthanc.json" </dev/null >"$dir/stdout.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/orthanc.pid"
  {
    echo "export TARVELIN_TEST_DICOMWEB_URL=http://127.0.0.1:$port/dicom-web"
    echo "export TARVELIN_TEST_ORTHANC_URL=http://127.0.0.1:$port"
    echo "export TARVELIN_DICOMWEB_AUTH_FILE=$dir/credentials"
  } >"$dir/env"
  # Up when the REST API answers the generated user (the credentials go to
  # python through the file, not its command line).
  if ! python3 - "$port" "$dir/credentials" "$START_SECONDS" "$pid" <<'PY'
import base64, os, sys, time, urllib.request
port, cred, limit, pid = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
auth = base64.b64encode(open(cred).read().strip().encode()).decode()
end = time.monotonic() + limit
while time.monotonic() < end:
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("Orthanc exited")
    try:
        req = urllib.request.Request(f"http://127.0.0.1:{port}/system", headers={"Authorization": "Basic " + auth})
        with urllib.request.urlopen(req, timeout=2) as r:
            if r.status == 200:
                sys.exit(0)
    except Exception:
        pass
    time.sleep(0.1)
sys.exit(f"Orthanc did not answer within {limit:g} s")
PY
  then
    echo "--- Orthanc's log:" >&2
    tail -n 30 "$dir"/*.log >&2 || true
    stop "$dir" || true
    die "Orthanc did not start (folder $dir)"
  fi
  echo "$dir"
}

stop() {
  local dir=$1
  [[ -f $dir/orthanc.pid && -f $dir/orthanc.json ]] || die "$dir is not a folder of orthanc.sh start"
  local pid
  pid=$(cat "$dir/orthanc.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "orthanc.sh: Orthanc ($pid) ignored TERM for 10 s: killed" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$dir"
}

case "${1:-}" in
  start) start ;;
  stop) [[ $# -eq 2 ]] || die "usage: $0 stop DIR"; stop "$2" ;;
  *) echo "usage: $0 start | stop DIR" >&2; exit 2 ;;
esac
