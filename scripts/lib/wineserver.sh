# Sourced by the scripts that run many Windows programs in a row.
#
# zefr_start_wineserver: starts a persistent Wine server for $WINEPREFIX when
# none runs, so that programs starting and ending by the hundred never meet a
# server that is shutting down. A server that runs already (another script,
# a developer's own session) is used as it is.
# zefr_stop_wineserver: ends the server only when this script started it.
zefr_wineserver_started=0

zefr_start_wineserver() {
  # wineserver -p exits non-zero at once when a server runs for the prefix.
  if wineserver -p 2>/dev/null; then
    zefr_wineserver_started=1
  fi
}

zefr_stop_wineserver() {
  if [ "$zefr_wineserver_started" -eq 1 ]; then
    wineserver -k 2>/dev/null || true
    zefr_wineserver_started=0
  fi
}
