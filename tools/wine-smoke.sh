#!/usr/bin/env bash
# Cross-builds Kavelin.exe and tries it under wine in a virtual display:
# started with --run it must serve the page and answer the ping as this app;
# with no Chrome or Edge inside wine it hands the address to the default
# browser and keeps serving until its message box is answered; with a
# stand-in Chrome named in the registry it opens the app window with it and
# stops once that is gone. While the first run serves, its proxy routes go
# through WinHTTP to a fake upstream on loopback (tests/wine/fake-upstream.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${KAVELIN_WIN_BUILD:-build-win}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD" -j2
EXE="$PWD/$BUILD/Kavelin.exe"

fail() {
  echo "wine smoke: FAIL: $*" >&2
  echo "wine smoke: $pass passed, 1 failed"
  exit 1
}
pass=0
ok() {
  echo "wine smoke: ok: $*"
  pass=$((pass + 1))
}

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
up_pid=""
cleanup() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  WINEPREFIX="$work/prefix" timeout 30 wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$up_pid" ] && kill "$up_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- What the file itself carries ------------------------------------------
x86_64-w64-mingw32-objdump -p "$EXE" >"$work/pe.txt"
grep -q "Subsystem.*(Windows GUI)" "$work/pe.txt" || fail "not a GUI-subsystem program"
if grep -Ei "DLL Name: (libstdc|libgcc|libwinpthread|user32)" "$work/pe.txt"; then
  fail "runtime DLLs or user32 linked"
fi
ok "GUI subsystem, static runtime, user32 loaded by name"

x86_64-w64-mingw32-windres -i "$EXE" -O rc -o "$work/res.rc"
[ "$(grep -c 'RT_ICON \*/' "$work/res.rc")" = 7 ] || fail "the icon group does not hold seven images"
grep -q 'RT_GROUP_ICON' "$work/res.rc" || fail "no icon group"
for v in '"CompanyName", "Kavelin"' '"FileDescription", "Kavelin - AI video maker"' '"FileVersion", "8.0.0.0"' \
  '"InternalName", "Kavelin"' '"OriginalFilename", "Kavelin Setup.exe"' '"ProductName", "Kavelin"' \
  '"ProductVersion", "8.0"' '"Translation", 0x409, 1200'; do
  grep -qF "VALUE $v" "$work/res.rc" || fail "version value missing: $v"
done
grep -q 'RT_MANIFEST' "$work/res.rc" || fail "no manifest"
for m in 'name="Kavelin.App" version="8.0.0.0" processorArchitecture="amd64"' 'level="asInvoker"' 'PerMonitorV2' \
  'Microsoft.Windows.Common-Controls'; do
  grep -qF "$m" "$EXE" || fail "manifest lacks $m"
done
ok "version block, manifest and icon group"

# --- Running under wine ------------------------------------------------------
# Proxies come only from what this script sets, for the app alone.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# No Mono or Gecko installers on first boot.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine passes the default browser's address to the host's xdg-open: catch it.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"

# Poll until `cmd` succeeds, at most `secs` seconds.
waitfor() {
  local secs=$1
  shift
  local end=$((SECONDS + secs))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 1
  done
}

data() { echo "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Kavelin"; }
ping_ok() {
  local port
  [ -f "$(data)/port.txt" ] || return 1
  port=$(tr -d '\r\n ' <"$(data)/port.txt")
  curl -s -m 5 -D "$work/headers" -o "$work/body" "http://127.0.0.1:$port/__tovik_ping" || return 1
  grep -qi '^X-Tovik-App: KavelinApp' "$work/headers" && [ "$(cat "$work/body")" = ok ]
}

# The fake upstream: the two APIs, and the proxy for the media hosts.
up="$work/upstream"
mkdir -p "$up"
node tests/wine/fake-upstream.mjs "$up" >"$work/upstream.out" 2>&1 &
up_pid=$!
for _ in $(seq 100); do [ -s "$up/port" ] && break; sleep 0.1; done
[ -s "$up/port" ] || fail "the fake upstream did not start: $(cat "$work/upstream.out")"
up_port=$(cat "$up/port")

# The first wine command boots the prefix: trust the fake's test CA there.
timeout 300 wine reg add "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$(cat "$up/ca.sha1")" \
  /v Blob /t REG_BINARY /d "$(cat "$up/ca.blob")" /f >/dev/null 2>&1 || fail "could not add the test CA"

KAVELIN_PEXELS_BASE="http://127.0.0.1:$up_port" KAVELIN_AGNES_BASE="http://127.0.0.1:$up_port//" \
  HTTP_PROXY="http://127.0.0.1:$up_port" HTTPS_PROXY="127.0.0.1:$up_port" \
  wine "$EXE" --run >"$work/wine.out" 2>&1 &
app_pid=$!
waitfor 300 ping_ok || fail "no ping answer within 300 s: $(cat "$work/wine.out" "$(data)/kavelin.log" 2>/dev/null)"
port=$(tr -d '\r\n ' <"$(data)/port.txt")
ok "started with --run, port file names $port, the ping answers as KavelinApp"

curl -s -m 10 -o "$work/page" -w '%{http_code}' "http://127.0.0.1:$port/" >"$work/status"
[ "$(cat "$work/status")" = 200 ] || fail "GET / answered $(cat "$work/status")"
grep -q '<title>Kavelin' "$work/page" || fail "GET / is not the page"
ok "GET / serves the page"

has_log() { grep -q "$1" "$(data)/kavelin.log" 2>/dev/null; }
waitfor 120 has_log "browser: no Chrome or Edge" || fail "no fallback logged: $(cat "$(data)/kavelin.log")"
grep -q "server on http://127.0.0.1:$port/" "$(data)/kavelin.log" || fail "no server line in the log"
opened() { grep -qx "http://127.0.0.1:$port/" "$work/opened" 2>/dev/null; }
waitfor 60 opened || fail "the default browser did not get the address"
ok "without Chrome or Edge the address goes to the default browser"

box() { xdotool search --name '^Kavelin$' >"$work/boxes" 2>/dev/null; }
waitfor 60 box || fail "no message box"
ping_ok || fail "the server stopped while the message box is open"
ok "keeps serving while its message box is open"

# --- The proxy routes, through WinHTTP to the fake upstream -----------------
app="http://127.0.0.1:$port"
ua='Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0 Safari/537.36 Kavelin/App'
# A request from the page's own origin: status in $status, headers and body
# in files.
ask() {
  status=$(curl -s -m 30 -D "$work/h" -o "$work/b" -w '%{http_code}' -H "Origin: $app" "$@") || status="no answer"
}
header() { sed -n "s/^$1: *//Ip" "$work/h" | tr -d '\r' | head -n 1; }
body() { head -c 400 "$work/b"; }
# The fake logs "METHOD URL auth=<Authorization>" per request it gets.
reached() { grep -qxF "$1" "$up/requests.log"; }
# The fake's echo of a request: method, target, Authorization, Accept,
# Content-Type, and the file whose bytes were the body.
echoed() {
  local auth='[]' type='[]'
  [ -z "$3" ] || auth="[\"$3\"]"
  [ -z "$5" ] || type="[\"$5\"]"
  printf '{"method":"%s","target":"%s","authorization":%s,"accept":["%s"],"content-type":%s,"user-agent":["%s"],' \
    "$1" "$2" "$auth" "$4" "$type" "$ua"
  printf '"range":[],"x-agnes-key":[],"x-pexels-key":[],"origin":[],"bodyLength":%s,"bodySha256":"%s"}' \
    "$(wc -c <"$6")" "$(sha256sum "$6" | cut -d' ' -f1)"
}
: >"$work/empty"

ask "$app/pexels?q=%20city%20at%20night%20&per_page=25&orientation=portrait&page=" -H "X-Pexels-Key:  pk-1 "
[ "$status" = 200 ] || fail "/pexels answered $status: $(body)"
[ "$(cat "$work/b")" = "$(echoed GET '/videos/search?orientation=portrait&per_page=25&query=city+at+night&size=medium' \
  pk-1 application/json '' "$work/empty")" ] || fail "/pexels: the upstream saw $(body)"
[ "$(header Content-Type)" = application/json ] || fail "/pexels type $(header Content-Type)"
ok "/pexels: the search path, query and the key alone reach the upstream; its JSON comes back"

ask "$app/pexels?q=cats" -H "X-Pexels-Key: bad-key"
[ "$status" = 403 ] && [ "$(cat "$work/b")" = '{"status":403,"code":"Forbidden"}' ] ||
  fail "an upstream 403 on /pexels came back as $status: $(body)"
ask "$app/pexels?q=huge" -H "X-Pexels-Key: pk-1"
[ "$status" = 200 ] && [ "$(wc -c <"$work/b")" = 8388608 ] && cmp -s -n 8388608 "$up/huge.json" "$work/b" ||
  fail "a 9 MiB answer on /pexels: $status, $(wc -c <"$work/b") bytes"
ok "/pexels: an upstream 403 comes back as it is; a 9 MiB answer is cut at 8 MiB"

printf '{"model":"agnes-1","messages":[{"role":"user","content":"Straße 🎬 \\"quoted\\""}]}' >"$work/small.json"
ask "$app/agnes/v1/chat/completions?trace=1&x=a%20b" -X POST -H "X-Agnes-Key: ak-9" \
  -H "Content-Type: application/json" --data-binary @"$work/small.json"
[ "$status" = 200 ] || fail "/agnes POST answered $status: $(body)"
[ "$(cat "$work/b")" = "$(echoed POST '/v1/chat/completions?trace=1&x=a%20b' 'Bearer ak-9' application/json \
  application/json "$work/small.json")" ] || fail "/agnes POST: the upstream saw $(body)"
[ "$(header Content-Type)" = 'application/json; charset=utf-8' ] || fail "/agnes type $(header Content-Type)"
head -c 3000000 /dev/urandom >"$work/big.bin"
ask "$app/agnes/v1/echo" -X POST -H "X-Agnes-Key: ak-9" --data-binary @"$work/big.bin"
[ "$status" = 200 ] && cmp -s "$work/big.bin" "$work/b" ||
  fail "3 MB up and back through /agnes: $status, $(wc -c <"$work/b") bytes"
ask "$app/agnes/v1/models" -I -H "X-Agnes-Key: ak-9"
[ "$status" = 200 ] && reached "GET http://127.0.0.1:$up_port/v1/models auth=Bearer ak-9" ||
  fail "HEAD on /agnes: $status, upstream saw $(tail -n 1 "$up/requests.log")"
ask "$app/agnes/agnesapi?video_id=missing" -H "X-Agnes-Key: ak-9"
[ "$status" = 404 ] && [ "$(cat "$work/b")" = '{"error":{"message":"No such video."}}' ] &&
  [ "$(header Content-Type)" = application/json ] || fail "an upstream 404 on /agnes came back as $status: $(body)"
ok "/agnes: a POST keeps query, Bearer key and body (UTF-8 JSON, 3 MB up and back); HEAD goes as GET; a 404 comes back"

# Media hosts have no DNS here: they are reached through the fake as proxy.
ask "$app/clip?url=http%3A%2F%2Fvideos.pexels.com%2Fclip.mp4" -H "Range: bytes=100-199" -H "X-Pexels-Key: pk-7"
[ "$status" = 206 ] && [ "$(header Content-Range)" = "bytes 100-199/1000" ] &&
  [ "$(header Content-Type)" = video/mp4 ] && [ "$(wc -c <"$work/b")" = 100 ] &&
  cmp -s -i 100:0 -n 100 "$up/clip.mp4" "$work/b" ||
  fail "a range through /clip: $status $(header Content-Range): $(body)"
reached "GET http://videos.pexels.com/clip.mp4 auth=pk-7" || fail "no key for Pexels: $(cat "$up/requests.log")"
ask "$app/clip?url=http://videos.pexels.com/hop/1" -H "X-Pexels-Key: pk-7"
[ "$status" = 200 ] && reached "GET http://player.vimeo.com/hop/2 auth=-" &&
  reached "GET http://player.vimeo.com/final.mp4 auth=-" || fail "a redirect chain through /clip: $status: $(body)"
ask "$app/clip?url=http://images.pexels.com/away"
refused="Could not download the clip: redirect to a host that is not allowed: evil.example.test"
[ "$status" = 502 ] && [ "$(cat "$work/b")" = "$refused" ] ||
  fail "a redirect off the list through /clip: $status: $(body)"
! grep -q "evil.example.test/" "$up/requests.log" || fail "the redirect off the list was followed"
ask "$app/clip?url=http://media.example.test/a.mp4"
[ "$status" = 403 ] && [ "$(cat "$work/b")" = "Host not allowed by the Kavelin proxy: media.example.test" ] &&
  ! grep -q "media.example.test" "$up/requests.log" || fail "http off the list through /clip: $status: $(body)"
ok "/clip via the http proxy: a range with the Pexels key, a redirect chain hop by hop, a redirect off the list refused"

tls=$(cat "$up/tls-port")
ask "$app/clip?url=https://localhost:$tls/pic.png"
[ "$status" = 200 ] && [ "$(header Content-Type)" = image/png ] && cmp -s "$up/pic.png" "$work/b" ||
  fail "an https picture through /clip: $status: $(body)"
ask "$app/clip?url=https://localhost:$tls/page.html"
[ "$status" = 403 ] && [ "$(cat "$work/b")" = "That link is not a picture or a clip." ] ||
  fail "an https page through /clip: $status: $(body)"
ask "$app/clip?url=https://localhost:$tls/to-http"
[ "$status" = 502 ] && [ "$(cat "$work/b")" = "Could not download the clip: only https downloads" ] &&
  ! reached "GET http://localhost:$up_port/pic.png auth=-" || fail "https to http through /clip: $status: $(body)"
ok "/clip over https: a picture from a trusted host passes, a page and a step down to http are refused"

untrusted=$(cat "$up/untrusted-port")
ask "$app/clip?url=https://localhost:$untrusted/pic.png"
[ "$status" = 502 ] && [[ "$(cat "$work/b")" == "Could not download the clip: "*certificate* ]] &&
  ! grep -q "localhost:$untrusted/" "$up/requests.log" || fail "an untrusted certificate via /clip: $status: $(body)"
ask "$app/clip?url=https://localhost:$(cat "$up/closed-port")/pic.png"
[ "$status" = 502 ] && [ "$(cat "$work/b")" = "Could not download the clip: could not connect to the server" ] ||
  fail "a closed port through /clip: $status: $(body)"
ask "$app/clip?url=https://videos.pexels.com/clip.mp4" -H "Range: bytes=0-9" -H "X-Pexels-Key: pk-8"
[ "$status" = 206 ] && [ "$(header Content-Range)" = "bytes 0-9/1000" ] && cmp -s -n 10 "$up/clip.mp4" "$work/b" &&
  grep -q "^CONNECT videos.pexels.com:443 " "$up/requests.log" &&
  reached "GET https://videos.pexels.com/clip.mp4 auth=pk-8" || fail "https via the proxy's tunnel: $status: $(body)"
ok "/clip over https: an untrusted certificate and a closed port give 502; a Pexels clip comes through the proxy tunnel"

# Pressing OK stops the app: port file first, then the listener.
for w in $(cat "$work/boxes"); do xdotool windowfocus --sync "$w" key Return 2>/dev/null || true; done
gone() { ! kill -0 "$app_pid" 2>/dev/null; }
end=$((SECONDS + 60))
until gone; do
  [ $SECONDS -lt $end ] || fail "still running 60 s after OK"
  sleep 1
done
wait "$app_pid" || fail "exit status $? after OK"
app_pid=""
[ ! -e "$(data)/port.txt" ] || fail "port file left behind"
ok "OK ends it cleanly, port file gone"

# --- A browser found through the registry ------------------------------------
fake='C:\Fake Browser\chrome.exe'
mkdir -p "$WINEPREFIX/drive_c/Fake Browser"
cp "$PWD/$BUILD/fake-browser.exe" "$WINEPREFIX/drive_c/Fake Browser/chrome.exe"
wine reg add 'HKCU\SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe' /ve /d "$fake" /f \
  >/dev/null 2>&1 || fail "reg add"
local_app_data=$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')
rm -f "$(data)/kavelin.log"

wine "$EXE" --run >"$work/wine.out" 2>&1 &
app_pid=$!
waitfor 120 ping_ok || fail "second run: no ping answer: $(cat "$(data)/kavelin.log" 2>/dev/null)"
port=$(tr -d '\r\n ' <"$(data)/port.txt")
args_file="$WINEPREFIX/drive_c/Fake Browser/args.txt"
has_args() { [ -s "$args_file" ]; }
waitfor 60 has_args || fail "the browser was not started: $(cat "$(data)/kavelin.log")"
expected="--app=http://127.0.0.1:$port/
--user-data-dir=$local_app_data\Kavelin\browser
--no-first-run
--no-default-browser-check
--window-size=1440,920
--start-maximized
--ignore-gpu-blocklist
--enable-gpu-rasterization
--enable-zero-copy
--autoplay-policy=no-user-gesture-required
--disable-background-timer-throttling
--disable-renderer-backgrounding
--disable-backgrounding-occluded-windows"
[ "$(cat "$args_file")" = "$expected" ] || fail "browser arguments: $(cat "$args_file")"
grep -q "window opened with Google Chrome" "$(data)/kavelin.log" || fail "no window line: $(cat "$(data)/kavelin.log")"
ok "Chrome found through HKCU App Paths and started with its 13 arguments"

end=$((SECONDS + 90))
until gone; do
  [ $SECONDS -lt $end ] || fail "still running 90 s after the browser: $(cat "$(data)/kavelin.log")"
  sleep 1
done
wait "$app_pid" || fail "exit status $? after the window closed"
app_pid=""
[ ! -e "$(data)/port.txt" ] || fail "port file left behind"
tail -n 1 "$(data)/kavelin.log" | grep -q "window closed, stopping" || fail "last line: $(tail -n 1 "$(data)/kavelin.log")"
ok "stops once the browser is gone, port file removed"
sed 's/^/wine smoke: log: /' "$(data)/kavelin.log"

echo "wine smoke: $pass passed, 0 failed"
