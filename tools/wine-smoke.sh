#!/usr/bin/env bash
# Cross-builds Kavelin.exe and tries it under wine in a virtual display:
# started with --run it must serve the page and answer the ping as this app;
# with no Chrome or Edge inside wine it hands the address to the default
# browser and keeps serving until its message box is answered; with a
# stand-in Chrome named in the registry it opens the app window with it and
# stops once that is gone.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${KAVELIN_WIN_BUILD:-build-win}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD" -j2
EXE="$PWD/$BUILD/Kavelin.exe"

fail() {
  echo "wine smoke: FAIL: $*" >&2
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
cleanup() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  WINEPREFIX="$work/prefix" timeout 30 wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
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

# The first start of a fresh prefix boots wine itself: allow for that.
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
