#!/usr/bin/env bash
# Screenshots of the real application under a virtual X display with a window manager, to check by eye
# that window titles, menus and alert texts are whole. The application runs as a first start with one
# account and a file and a folder to attach; the network check finds no network (its probes go to closed loopback
# ports), so the first launch's alert comes up. Pictures, each a PNG in the output folder:
#   desktop.png        everything on the screen
#   main-window.png    the main window with its title bar
#   message-window.png the new message with the file and the folder attached
#   alert.png          the first launch's network alert
#   message-menu.png   the main window with its Message menu open
#   about.png          the About panel (a short alert with a long title)
#   updates-busy.png   Check for Updates waiting for a web host that does not answer: the window stays
#                      usable, with the busy bar and status line
#   updates-menu.png   the Tools menu meanwhile, with Check for Updates off
#   replace.png        Save Attachments into a folder that already holds a folder of the attached file's
#                      name and a folder of the attached folder's name: the question before anything is
#                      replaced, saying which folder is filled and which item stays (then answered with a
#                      pointer click on Cancel)
#   remove-account.png Accounts, Remove: the question before the account's mail is deleted
# Usage: scripts/screenshots.sh [output folder]   (default: <build>/screenshots; QB_BUILD_DIR picks the build)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${QB_BUILD_DIR:-$here/build}
out=${1:-$build/screenshots}
for tool in xvfb-run import xwininfo xdotool twm; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[ -x "$build/ui/quarrybox" ] || { echo "screenshots: build first, $build/ui/quarrybox is missing" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Everything the run writes stays in one fresh folder under /tmp, whatever TMPDIR says.
work=$(mktemp -d /tmp/qb-shots-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/data/Quarrybox" "$work/run"
chmod 700 "$work/run" "$work/data/Quarrybox"
printf 'ann@example.org\tann@example.org/PC\t\tu1\n' > "$work/data/Quarrybox/kxaccounts.info"
printf 'Photos from the trip.\n' > "$work/Holiday photos.txt"
mkdir -p "$work/Trip" "$work/Saved/Holiday photos.txt" "$work/Saved/Trip"
printf 'Day one.\n' > "$work/Trip/Day one.txt"
printf 'Older notes.\n' > "$work/Saved/Trip/Notes.txt"
# twm places new windows itself (by default it waits, holding the server, for a click) and draws titles
# in a plain core font.
printf 'RandomPlacement\nUsePPosition "on"\nNoGrabServer\nDecorateTransients\nTitleFont "fixed"\nMenuFont "fixed"\nIconFont "fixed"\nResizeFont "fixed"\nIconManagerFont "fixed"\n' > "$work/twmrc"
closed_port=9   # discard: nothing listens there on this machine

cat > "$work/inside.sh" <<EOF
set -u
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" HOME="$work"
export QUARRYBOX_ControlServerHost=127.0.0.1 QUARRYBOX_ControlServerPort=$closed_port
export QUARRYBOX_WebHost=127.0.0.1 QUARRYBOX_WebPort=$closed_port
export QUARRYBOX_ProbeHosts=127.0.0.1:$closed_port QUARRYBOX_EchoHost2=127.0.0.1 QUARRYBOX_EchoPort=$closed_port
unset QT_QPA_PLATFORM
# A web host that takes connections and never answers, for Check for Updates.
python3 -c '
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
held = []
while True:
    held.append(s.accept()[0])' > "$work/hung.port" &
hung=\$!
for _ in \$(seq 1 50); do [ -s "$work/hung.port" ] && break; sleep 0.1; done
export QUARRYBOX_WebPort=\$(cat "$work/hung.port")
twm -f "$work/twmrc" >/dev/null 2>&1 &
sleep 1
"$build/ui/quarrybox" "$work/Holiday photos.txt" "$work/Trip" > "$work/app.log" 2>&1 &
app=\$!

# The client window whose title is exactly \$1 (twm frames it; -frame takes the frame along).
window() { xdotool search --onlyvisible --name "^\$1\\\$" 2>/dev/null | head -n 1; }
wait_for() {   # at most 30 s
  for _ in \$(seq 1 60); do
    id=\$(window "\$1"); [ -n "\$id" ] && { echo "\$id"; return 0; }
    sleep 0.5
  done
  echo "screenshots: no window titled '\$1' appeared" >&2; return 1
}
# Without a compositor a covered part of a window has no picture: each window is raised first.
shot() { xdotool windowraise "\$1"; sleep 0.5; import -window "\$1" -frame "$out/\$2.png"; echo "wrote $out/\$2.png"; }

main=\$(wait_for Quarrybox) || exit 1
alert=\$(wait_for Warning) || exit 1
message=\$(wait_for "Untitled Message") || exit 1
sleep 1
import -window root "$out/desktop.png"; echo "wrote $out/desktop.png"
shot "\$main" main-window
shot "\$message" message-window
shot "\$alert" alert
# The alert goes; the Message menu opens, then the About panel comes up through the Help menu.
xdotool windowraise "\$alert" windowfocus --sync "\$alert" key Return; sleep 1
xdotool windowraise "\$main" windowfocus --sync "\$main" key alt+m; sleep 1
import -window root "$out/message-menu.png"; echo "wrote $out/message-menu.png"
xdotool key Escape; sleep 0.5
xdotool windowraise "\$main" windowfocus --sync "\$main" key alt+h; sleep 0.5
xdotool key Down Return   # the first item (Help) is highlighted when the menu opens
about=\$(wait_for "About Quarrybox") || exit 1
sleep 1
shot "\$about" about
xdotool windowraise "\$about" windowfocus --sync "\$about" key Return; sleep 0.5

# Check for Updates, with the web host hung: the last item of the Tools menu.
xdotool windowraise "\$main" windowfocus --sync "\$main" key alt+t; sleep 0.5
xdotool key Up Return; sleep 1.5
shot "\$main" updates-busy
xdotool windowraise "\$main" windowfocus --sync "\$main" key alt+t; sleep 1
import -window root "$out/updates-menu.png"; echo "wrote $out/updates-menu.png"
xdotool key Escape; sleep 0.5

# Save Attachments from the new message into a folder where a folder stands at each attachment's name.
xdotool windowraise "\$message" windowfocus --sync "\$message" key ctrl+shift+s
chooser=\$(wait_for "Choose a folder to save the attachments in:") || exit 1
sleep 1
xdotool windowfocus --sync "\$chooser" key ctrl+a; xdotool type --delay 20 "$work/Saved"; xdotool key Return
question=\$(wait_for "Replace Existing Items[?]") || exit 1
sleep 1
shot "\$question" replace
# Answered with the pointer, as most users answer it: a click on Cancel, the right-hand button of the
# box's bottom row. The application must still be there, and the question gone.
eval \$(xdotool getwindowgeometry --shell "\$question")
xdotool mousemove \$((X + WIDTH - 52)) \$((Y + HEIGHT - 43)) click 1; sleep 1
kill -0 \$app 2>/dev/null || { echo "screenshots: the application ended when the question was clicked" >&2; exit 1; }
[ -z "\$(window "Replace Existing Items[?]")" ] || { echo "screenshots: the click missed the question's Cancel" >&2; exit 1; }

# Accounts, the one account selected, Remove.
xdotool windowraise "\$main" windowfocus --sync "\$main" key alt+t; sleep 0.5
xdotool key Return
accounts=\$(wait_for Accounts) || exit 1
sleep 1
xdotool windowraise "\$accounts" windowfocus --sync "\$accounts"
# The row, then the Remove button below the table (places in the window as the layout puts them).
xdotool mousemove --window "\$accounts" 60 45 click 1; sleep 0.5
xdotool mousemove --window "\$accounts" 152 279 click 1; sleep 0.5
remove=\$(wait_for "Remove Account[?]") || { import -window root "$out/accounts-failed.png"; exit 1; }
sleep 1
shot "\$remove" remove-account
xdotool windowraise "\$remove" windowfocus --sync "\$remove" key Escape; sleep 0.5
kill \$hung 2>/dev/null
kill \$app 2>/dev/null
wait \$app 2>/dev/null
exit 0
EOF

status=0
xvfb-run -a -s "-screen 0 1280x900x24" bash ${QB_SHOTS_TRACE:+-x} "$work/inside.sh" || status=$?
if [ "$status" -ne 0 ]; then
  echo "screenshots: the run failed; the application said:" >&2
  cat "$work/app.log" >&2 || true
fi
exit "$status"
