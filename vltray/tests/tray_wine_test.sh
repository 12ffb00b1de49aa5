#!/usr/bin/env bash
# The tray program under Wine on a virtual X display: it starts and adds its icon, a second
# instance ends at once with 0, a click on the icon opens the menu (screenshots of the icon and
# of the open menu are kept in the output folder), an update check that does not end leaves
# the icon refreshed and its box comes once it ends, and "Exit" ends it with 0.
#   tray_wine_test.sh <vltray.exe> <output folder>
# Needs Xvfb, xwd, xdotool, wine and python3. WINEPREFIX as for the other Wine tests. Every
# wait is bounded; the display and the processes started here are ended on the way out.
set -uo pipefail
exe=$(realpath "$1")
out=$(mkdir -p "$2" && realpath "$2")
here="$(cd "$(dirname "$0")/../.." && pwd)"
to_png="python3 $here/scripts/xwd_to_png.py"
export WINEDEBUG=-all

xvfb_pid=""; tray_pid=""; status_file=""; fake_dir=""
cleanup() {
  [ -n "$tray_pid" ] && kill "$tray_pid" 2>/dev/null
  # Released, a stand-in update check still running ends by itself.
  [ -n "$fake_dir" ] && touch "$fake_dir/release" && sleep 0.5 &&
    rm -f "$fake_dir/vlsvc.exe" "$fake_dir/release" && rmdir "$fake_dir" 2>/dev/null
  # Ending the display also ends the Wine desktop process that drew on it.
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  [ -n "$status_file" ] && rm -f "$status_file"
  wait 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Waits up to $1 tenths of a second for the command that follows to succeed.
wait_for() {
  local n=$1; shift
  for ((i = 0; i < n; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A display of our own: Xvfb picks a free number and writes it to descriptor 3.
fifo=$(mktemp -u); mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display <"$fifo" || fail "Xvfb did not start"
rm -f "$fifo"
export DISPLAY=":$display"
W=1024; H=768

# The tray draws its icon in a Wine desktop window of its own (Wine's taskbar and notification
# area), named for this program only.
wine reg add 'HKCU\Software\Wine\AppDefaults\vltray.exe\Explorer' /v Desktop /d VellacortTray /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v VellacortTray /d "${W}x${H}" /f >/dev/null 2>&1

# A fresh status that says protecting, in the data folder of the Wine prefix, written again
# before each look at the icon so that it stays fresh however slow Wine is: the icon is then
# the steady shield.
prefix=${WINEPREFIX:-$HOME/.wine}
mkdir -p "$prefix/drive_c/ProgramData/Vellacort"
status_file="$prefix/drive_c/ProgramData/Vellacort/status.json"
write_status() {
  printf '{\n  "mode": "armed",\n  "protecting": true,\n  "state": "ok",\n  "updated_epoch": %s\n}' \
    "$(date +%s)" >"$status_file"
}
write_status

# The service program at its install path is a stand-in (vltray_fake_service.exe, built beside
# the tray) whose update check runs until the test releases it.
fake_dir="$prefix/drive_c/Program Files/Vellacort"
mkdir -p "$fake_dir"
cp "$(dirname "$exe")/vltray_fake_service.exe" "$fake_dir/vlsvc.exe" || fail "no vltray_fake_service.exe beside the tray"

shot() {  # name [x y w h]: a PNG of the display (or part of it); prints its size and colours
  # Reading the screen fails with BadMatch when a window (the menu, a box) is mapped or unmapped
  # during the read: the capture is taken again, not the check.
  local k
  for ((k = 0; ; k++)); do
    xwd -root -silent >"$out/$1.xwd" 2>>"$out/xwd.log" && break
    ((k < 10)) || return 1
    sleep 0.05
  done
  $to_png "$out/$1.xwd" "$out/$1.png" "${@:2}" && rm -f "$out/$1.xwd"
}
colours() { sed -n 's/.*colours=\([0-9]*\).*/\1/p'; }

wine "$exe" 2>>"$out/wine.log" &
tray_pid=$!
# The notification area sits at the right end of the taskbar, at the bottom of the screen; the
# icon is there once more than the taskbar's flat colour shows.
icon_drawn() { [ "$(shot vltray-icon $((W - 24)) $((H - 20)) 24 20 | colours)" -gt 4 ]; }
wait_for 300 icon_drawn || fail "no notification icon after 30 s"
kill -0 "$tray_pid" 2>/dev/null || fail "vltray.exe ended"
# The icon is ours, from "vlshield.ico" beside the program, not the stock shield: the lit half
# of our shield has a colour of its own (2f7de1), drawn exactly where the image is opaque.
write_status; sleep 1.5  # two refreshes with the fresh status
icon=$(shot vltray-icon $((W - 24)) $((H - 20)) 24 20 --count 2f7de1)
echo "icon: $icon"
[ "${icon##*2f7de1=}" -ge 8 ] || fail "the icon is not the shield of vlshield.ico"

# A second instance in the same session ends at once with 0 and leaves the first running.
timeout 30 wine "$exe" 2>>"$out/wine.log"; rc=$?
[ "$rc" = 0 ] || fail "second instance exit code $rc"
kill -0 "$tray_pid" 2>/dev/null || fail "the first instance ended"
echo "second instance: exit code 0"

# The menu region above the icon is plain desktop before the click.
write_status
before=$(shot vltray-before $((W - 330)) $((H - 230)) 330 210 | colours)
xdotool mousemove $((W - 11)) $((H - 11)) click 3
sleep 0.3
xdotool mousemove $((W - 400)) $((H - 300))  # away from the icon, so its tooltip goes
menu_open() { [ "$(shot vltray-menu-part $((W - 330)) $((H - 230)) 330 210 | colours)" -gt $((before + 20)) ]; }
wait_for 100 menu_open || fail "no menu after 10 s"
sleep 1  # let the menu finish drawing
echo "menu: $(shot vltray-menu)"
[ -s "$out/vltray-menu.png" ] || fail "empty screenshot"

# "Check for updates" (the item above "Exit" and a separator: 25 pixels higher) runs a stand-in of the
# service program that goes on until it is released. Meanwhile the tray keeps handling its
# messages: with the status file gone the icon blinks. Released, the check ends "up to date" and
# its box appears; Return closes it.
centre() { shot "$1" $((W / 2 - 200)) $((H / 2 - 100)) 400 200 | colours; }
plain=$(centre vltray-centre)
xdotool mousemove $((W - 100)) $((H - 58)); sleep 0.3; xdotool click 1
checking() { pgrep -f 'Vellacort.vlsvc\.exe check-update-available' >/dev/null; }
wait_for 100 checking || fail "the update check did not start"
rm -f "$status_file"
shield_count() { shot vltray-icon-check $((W - 24)) $((H - 20)) 24 20 --count 2f7de1 | sed -n 's/.*2f7de1=\([0-9]*\).*/\1/p'; }
blinked() { [ "$(shield_count)" = 0 ]; }
wait_for 30 blinked || fail "the icon was not refreshed while the update check ran"
checking || fail "the update check ended before it was released"
echo "update check running: the icon is refreshed meanwhile"
touch "$fake_dir/release"
box_shown() { [ "$(centre vltray-box)" -gt $((plain + 20)) ]; }
wait_for 100 box_shown || fail "no box after the update check ended"
echo "box: $(shot vltray-update-box)"
xdotool key Return
box_gone() { [ "$(centre vltray-centre)" -le $((plain + 20)) ]; }
wait_for 100 box_gone || fail "the box did not close"
rm -f "$out/vltray-box.png" "$out/vltray-centre.png" "$out/vltray-icon-check.png"

# The menu opens again once the action has ended.
write_status; sleep 1.5
xdotool mousemove $((W - 11)) $((H - 11)) click 3
sleep 0.3
xdotool mousemove $((W - 400)) $((H - 300))
wait_for 100 menu_open || fail "no menu after the box closed"
sleep 1

# "Exit" is the last item, at the bottom of the menu, which ends on the taskbar's top edge (20
# pixels high in Wine's desktop; menu items 17): the program ends with 0.
xdotool mousemove $((W - 100)) $((H - 33)); sleep 0.3; xdotool click 1
for ((i = 0; i < 100; i++)); do kill -0 "$tray_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$tray_pid" 2>/dev/null && fail "still running 10 s after Exit"
wait "$tray_pid"; rc=$?; tray_pid=""
[ "$rc" = 0 ] || fail "exit code $rc after Exit"
echo "exit: code 0"
rm -f "$out/vltray-menu-part.png"
echo "PASS: tray under wine; screenshots in $out"
