#!/usr/bin/env bash
# Cost of the LLM clients themselves, against a fake Messages API on
# 127.0.0.1 (llm_load serve) in the same run:
#   - N Complete calls of a 4 KiB prompt (1,000 by default) beside one curl
#     process posting the same body N times with the same headers;
#     target: within 1.2x of curl.
#   - M completions of the `claude` tool's client over a fake tool script
#     (200 by default) beside bash running that script M times with the
#     same arguments and the prompt on standard input; target: within 1.5x
#     of bash.
# Usage: bench/llm_client.sh <release build dir> [calls] [tool runs]
set -euo pipefail
build=${1:-build/release}
calls=${2:-1000}
runs=${3:-200}
build="$(cd "$build" && pwd)"
load="$build/bench/llm_load"
[ -x "$load" ] || { echo "no $load" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

tmp=$(mktemp -d)
cleanup() {
  exec 4>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" QUIRN_ANALYTICS_DISABLED=1
mkdir -p "$HOME"

# The fake API: its port on the first line; it stops when fd 4 closes.
mkfifo "$tmp/in"
"$load" serve 0 <"$tmp/in" >"$tmp/served" &
exec 4>"$tmp/in"
for ((i = 0; i < 100; i++)); do [ -s "$tmp/served" ] && break; sleep 0.05; done
port=$(head -n 1 "$tmp/served")
url="http://127.0.0.1:$port"

"$load" body 4096 >"$tmp/body.json"
# One curl for every request, as the client is one process: the same body
# and headers, N URLs.
{
  for ((i = 0; i < calls; i++)); do echo "url = \"$url/v1/messages\""; echo "output = \"/dev/null\""; done
} >"$tmp/urls"

ms() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.1f", (e - s) * 1000 }'; }

start=$EPOCHREALTIME
curl -s -X POST -H "Content-Type: application/json" -H "x-api-key: sk-bench" \
  -H "anthropic-version: 2023-06-01" --data-binary "@$tmp/body.json" -K "$tmp/urls"
end=$EPOCHREALTIME
curl_ms=$(ms "$start" "$end")
client_ms=$("$load" api "$calls" 4096 "$url")

# The fake tool: answers like the real one, in JSON.
tool="$tmp/claude"
cat >"$tool" <<'SCRIPT'
#!/bin/bash
printf '{"type":"result","is_error":false,"result":"a short answer"}\n'
SCRIPT
chmod +x "$tool"
prompt=$(head -c 4096 "$tmp/body.json")
start=$EPOCHREALTIME
for ((i = 0; i < runs; i++)); do
  printf '%s' "$prompt" | bash "$tool" -p --output-format json --model claude-bench >/dev/null
done
end=$EPOCHREALTIME
bash_ms=$(ms "$start" "$end")
cli_ms=$("$load" cli "$runs" 4096 "$tool")

exec 4>&-
wait
served=$(tail -n 1 "$tmp/served")

printf '%-44s %10s %10s %8s\n' "case" "ms" "baseline" "ratio"
printf '%-44s %10s %10s %8s\n' "Complete x$calls, 4 KiB prompt (vs curl)" "$client_ms" "$curl_ms" \
  "$(awk -v a="$client_ms" -v b="$curl_ms" 'BEGIN { printf "%.2f", a / b }')"
printf '%-44s %10s %10s %8s\n' "claude tool client x$runs (vs bash)" "$cli_ms" "$bash_ms" \
  "$(awk -v a="$cli_ms" -v b="$bash_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "requests served by the fake API: $served (expected $((2 * calls)))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
