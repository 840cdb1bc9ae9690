#!/usr/bin/env bash
# Takes docs/linux-tray-menu.png: the native helper's icon and its open menu in a real status
# notifier host, XFCE's panel with its status tray plugin, on a private X display (Xvfb) and a
# private session bus. Needs xfce4-panel, xvfb, xdotool and imagemagick; runs as any user.
# Usage: scripts/linux-tray-screenshot.sh [HELPER] [OUT.png]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
helper=${1:-$root/build/native/mirel-helper}
out=${2:-$root/docs/linux-tray-menu.png}

if [ -z "${MIREL_SCREENSHOT_WORK:-}" ]; then
  # A display, a session bus and a home of our own, so that nothing of this machine's desktop
  # takes part. The bus starts the panel's settings daemon with this environment.
  MIREL_SCREENSHOT_WORK=$(mktemp -d)
  export MIREL_SCREENSHOT_WORK HOME=$MIREL_SCREENSHOT_WORK
  export XDG_CONFIG_HOME=$HOME/config XDG_DATA_HOME=$HOME/data XDG_CACHE_HOME=$HOME/cache
  exec dbus-run-session -- "$0" "$helper" "$out"
fi
work=$MIREL_SCREENSHOT_WORK
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 640x400x24 -nolisten tcp &
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# One panel along the top: a spacer, then the status tray.
conf=$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml
mkdir -p "$conf"
cat >"$conf/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
xfce4-panel >"$work/panel.log" 2>&1 &
for _ in $(seq 200); do
  busctl --user status org.kde.StatusNotifierWatcher >/dev/null 2>&1 && break
  sleep 0.1
done

# A roster saved a minute ago: the menu shows every line.
snaps=$work/snapshots
mkdir -p "$snaps"
for f in PlayerHeroesModel.dat PlayerAnimasModel.dat; do echo roster >"$snaps/$f"; touch -d '1 minute ago' "$snaps/$f"; done
MIREL_SNAPSHOTS=$snaps "$helper" 2>"$work/helper.log" &
for _ in $(seq 100); do grep -q "Ctrl+C ends it." "$work/helper.log" && break; sleep 0.1; done
sleep 2  # the panel draws the new item

# The panel runs along the top and the status tray sits at its right end: click the rightmost
# icon.
read -r width _ < <(xdotool getdisplaygeometry)
xdotool mousemove $((width - 16)) 16
sleep 0.5
xdotool click 1
sleep 2
import -window root -crop 360x250+280+0 +repage "$out"
echo "wrote $out"
