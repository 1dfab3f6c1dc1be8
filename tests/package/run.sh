#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh, checked by lintian,
# desktop-file-validate and appstreamcli, then extracted into a scratch root and run from
# there: its korvello-clean cleans a picture, and its korvello (under Xvfb, with a fresh
# HOME) paints the page, keeps its class and icon names, and exits promptly when closed,
# even in the middle of a video whose tools hang. Screenshots go to build/package-shots/.
set -euo pipefail
cd "$(dirname "$0")/../.."

deb="$(scripts/package.sh)"
echo "package: $deb"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# lintian refuses nothing as root, but says so on standard error.
lintian --fail-on error --tag-display-limit 0 "$deb" 2>/dev/null | sed 's/^/lintian: /' || {
    echo "FAIL lintian reports errors"; exit 1; }
echo "ok   lintian reports no errors"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
app_id="$(sed -n 's/^set(KORVELLO_APP_ID "\(.*\)")$/\1/p' CMakeLists.txt)"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop"
echo "ok   desktop-file-validate"

desktop="$root/usr/share/applications/$app_id.desktop"
# The file managers' actions offer Korvello for every extension the engine cleans, and
# for folders.
nemo="$root/usr/share/nemo/actions/korvello.nemo_action"
service="$root/usr/share/kio/servicemenus/$app_id.desktop"
nautilus="$root/usr/share/nautilus-python/extensions/korvello.py"
for f in "$nemo" "$service" "$nautilus"; do
    [ -f "$f" ] || { echo "FAIL the package lacks ${f#"$root"}"; exit 1; }
done
python3 -m py_compile "$nautilus"
rm -rf "$(dirname "$nautilus")/__pycache__"
for list in "$(sed -n 's/^Mimetypes=//p' "$nemo")" "$(sed -n 's/^MimeType=//p' "$service")" \
    "$(sed -n 's/^TYPES = frozenset(t for t in "\(.*\)".split.*/\1;/p' "$nautilus")"; do
    for ext in $(build/package/src/korvello-formats extensions); do
        # A compressor's own extension is the engine's only after ".tar": "notes.gz" is not.
        glob="*.$ext"
        case $ext in gz | xz | bz2) glob="*.tar.$ext" ;; esac
        type="$(awk -F: -v glob="$glob" '$3 == glob { print $2; exit }' /usr/share/mime/globs2)"
        if [ -z "$type" ] || [[ ";$list" != *";$type;"* ]]; then
            echo "FAIL an action lacks the MIME type of $glob (${type:-unknown})"; exit 1
        fi
    done
    [[ ";$list" == *";inode/directory;"* ]] || { echo "FAIL an action lacks folders"; exit 1; }
done
grep -q '^Exec=korvello %F$' "$nemo" && grep -q '^Exec=korvello %F$' "$service" ||
    { echo "FAIL an action does not hand its files to korvello"; exit 1; }
echo "ok   Nemo, Dolphin and Nautilus offer \"Clean metadata\" for every format and folders"

# Installing changes no default: on a desktop without defaults, every type the engine
# cleans opens with what it opened with before (a viewer beside Korvello stands in for one).
defaults="$scratch/defaults"
mkdir -p "$defaults/before/applications" "$defaults/home"
cp -r "$root/usr/share/applications" "$defaults/after"
types="$(sed -n 's/^Mimetypes=//p' "$nemo" | tr ';' ' ')"
printf '[Desktop Entry]\nType=Application\nName=Viewer\nExec=true %%F\nMimeType=image/jpeg;application/pdf;\n' \
    | tee "$defaults/before/applications/viewer.desktop" >"$defaults/after/viewer.desktop"
update-desktop-database "$defaults/before/applications"
update-desktop-database "$defaults/after"
mkdir -p "$defaults/after-share"
mv "$defaults/after" "$defaults/after-share/applications"
opener() {
    env -i PATH="$PATH" HOME="$defaults/home" XDG_DATA_HOME="$defaults/home" \
        XDG_CONFIG_HOME="$defaults/home" XDG_DATA_DIRS="$1" gio mime "$2" 2>&1 | sed -n 1p
}
for type in $types; do
    before="$(opener "$defaults/before" "$type")"
    after="$(opener "$defaults/after-share" "$type")"
    if [ "$before" != "$after" ]; then
        echo "FAIL installing changes the opener of $type: $before / $after"; exit 1
    fi
done
if grep -q '^MimeType=' "$desktop"; then
    echo "FAIL the desktop entry lists types, so it can become their default"; exit 1
fi
echo "ok   gio mime names the same default for every type after install"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" \
    >"$scratch/appstream.txt" || { cat "$scratch/appstream.txt"; echo "FAIL appstreamcli"; exit 1; }
echo "ok   appstreamcli validate --no-net"

depends="$(dpkg-deb -f "$deb" Depends)"
for needed in ffmpeg libgtk-3-0 libwebkit2gtk-4.1-0 libqpdf29 libc6; do
    if ! grep -q "\b$needed\b" <<<"$depends"; then
        echo "FAIL the package depends on $needed: $depends"; exit 1
    fi
done
echo "ok   dependencies from dpkg-shlibdeps plus ffmpeg"

# A picture with a camera and a position; the extracted korvello-clean must drop both.
mkdir -p "$scratch/pics"
convert -size 16x16 gradient:red-blue "$scratch/pics/photo.jpg"
exiftool -q -overwrite_original -Make="Korvello Test Cam" -GPSLatitude=48.85 \
    -GPSLatitudeRef=N "$scratch/pics/photo.jpg"
"$root/usr/bin/korvello-clean" "$scratch/pics/photo.jpg"
left="$(exiftool -s -s -s -Make -GPSLatitude "$scratch/pics/photo (clean).jpg")"
if [ -n "$left" ]; then
    echo "FAIL the clean copy still holds: $left"; exit 1
fi
echo "ok   the extracted korvello-clean cleans a picture"

home="$scratch/home"
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache"
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS
xvfb-run -a -s "-screen 0 1600x1000x24" tests/e2e/session.sh tests/package/window.py "$root"
