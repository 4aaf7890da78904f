#!/usr/bin/env bash
# RATIO upload_20: 20 dumps queued with the crash server's upload queue
# against curl posting the same files one after another, both to the same
# loopback stand-in service in the same run; medians of five rounds.
# RATIO upload_bytes: the bytes of the request bodies on the wire over the
# bytes on disk, for the dumps that the demo host writes (an on-demand dump
# and a crash dump), sent by the upload queue to a Sentry minidump endpoint.
#   Usage: bench/upload/host-bench.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$1
if ! command -v curl >/dev/null; then
  echo "upload_20: curl is missing, skipped" >&2
  exit 0
fi
work=$(mktemp -d /tmp/zefr-upload-bench.XXXXXX)
fixture="$root/tests/upload/receiver-fixture.sh"
trap 'sh "$fixture" stop "$work/receiver" >/dev/null; rm -rf "$work"' EXIT
sh "$fixture" start "$work/receiver" >/dev/null
port=$(cat "$work/receiver/port")
key=0123456789abcdef0123456789abcdef

# Twenty files the size of a typical small dump.
mkdir -p "$work/dumps"
files=()
for i in $(seq -w 1 20); do
  f="$work/dumps/00000000-0000-0000-0000-0000000000$i.dmp"
  head -c 600000 /dev/urandom >"$f"
  files+=("$f")
done
winfiles=()
for f in "${files[@]}"; do winfiles+=("Z:${f//\//\\}"); done

now_ms() { date +%s%3N; }
curl_times=()
engine_times=()
for round in 1 2 3 4 5; do
  start=$(now_ms)
  for f in "${files[@]}"; do
    curl -s -o /dev/null -F "upload_file_minidump=@$f" \
      "http://127.0.0.1:$port/t/curl$round/200/api/1/minidump/?sentry_key=$key"
  done
  curl_times+=($(( $(now_ms) - start )))
  rm -f "$work"/dumps/.*.upload
  if ! ms=$(cd "$build/bin" && "$root/scripts/wine" upload_bench_driver.exe \
      "http://127.0.0.1:$port/t/engine$round/200/api/1/minidump/?sentry_key=$key" "${winfiles[@]}"); then
    echo "upload_20: the upload queue did not send the dumps" >&2
    exit 1
  fi
  engine_times+=("${ms%$'\r'}")
  rm -f "$work"/dumps/.*.upload
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
curl_ms=$(median "${curl_times[@]}")
engine_ms=$(median "${engine_times[@]}")
received=$(ls "$work/receiver/received/engine1" | grep -c '\.fields$' || true)
gzipped=$(grep -c 'part=gzip' "$work/receiver/received/engine1/requests.log" || true)
echo "upload_20: engine ${engine_ms} ms, curl one after another ${curl_ms} ms, ${received}/20 received per round, ${gzipped} of them gzip-compressed"
awk -v a="$engine_ms" -v b="$curl_ms" 'BEGIN { printf "RATIO upload_20 %.3f\n", a / b }'

# The demo host's dumps, as a user's would be sent.
mkdir -p "$work/demo"
(cd "$build/bin" && "$root/scripts/wine" zefr_demo.exe "Z:${work//\//\\}\\demo") >/dev/null 2>&1 || true
demo_files=()
demo_bytes=0
while IFS= read -r f; do
  demo_files+=("Z:${f//\//\\}")
  demo_bytes=$(( demo_bytes + $(stat -c %s "$f") ))
done < <(find "$work/demo" -name '*.dmp' | sort)
if [ ${#demo_files[@]} -eq 0 ]; then
  echo "upload_bytes: the demo host wrote no dump" >&2
  exit 1
fi
if ! (cd "$build/bin" && "$root/scripts/wine" upload_bench_driver.exe \
    "http://127.0.0.1:$port/t/bytes/200/api/1/minidump/?sentry_key=$key" "${demo_files[@]}") >/dev/null; then
  echo "upload_bytes: the upload queue did not send the demo's dumps" >&2
  exit 1
fi
wire_bytes=$(sed -n 's/.* body=\([0-9]*\) .*/\1/p' "$work/receiver/received/bytes/requests.log" | awk '{ s += $1 } END { print s + 0 }')
demo_gzipped=$(grep -c 'part=gzip' "$work/receiver/received/bytes/requests.log" || true)
echo "upload_bytes: ${#demo_files[@]} demo dumps, ${demo_bytes} bytes on disk, ${wire_bytes} bytes on the wire, ${demo_gzipped} gzip-compressed"
awk -v a="$wire_bytes" -v b="$demo_bytes" 'BEGIN { printf "RATIO upload_bytes %.3f\n", a / b }'
