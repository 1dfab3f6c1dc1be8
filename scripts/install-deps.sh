#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korvello needs, and
# axe-core for the page tests from the npm registry (tests/page/package-lock.json pins it).
# Idempotent; run as root (or with sudo) on Debian 12.
set -euo pipefail

PACKAGES=(
    # toolchain
    build-essential cmake pkg-config ninja-build clang libclang-rt-14-dev clang-format
    # engine libraries
    libjpeg62-turbo-dev libturbojpeg0-dev libpng-dev libtiff-dev libwebp-dev libgif-dev
    libheif-dev libavif-dev libjxl-dev libdav1d-dev liblcms2-dev libqpdf-dev libzip-dev zlib1g-dev
    libxml2-dev libexiv2-dev libarchive-dev libtag1-dev libavformat-dev libavcodec-dev
    libavutil-dev
    # host libraries
    libcurl4-openssl-dev ca-certificates nlohmann-json3-dev libsodium-dev
    libgtk-3-dev libwebkit2gtk-4.1-dev
    # translations: xgettext, msgfmt, msgmerge at build time
    gettext
    # the video tools, run as child processes
    ffmpeg
    # install layout and package: icon renderings, the .deb and its checks
    librsvg2-bin gzip dpkg-dev file lintian desktop-file-utils appstream shared-mime-info libglib2.0-bin
    # tests and benchmarks
    googletest libgtest-dev libgmock-dev
    xvfb xauth xdotool x11-utils imagemagick webkit2gtk-driver dbus-x11 dbus-daemon at-spi2-core
    python3 openssl strace time unzip bc
    libjpeg-turbo-progs libtiff-tools webp libheif-examples libjxl-tools qpdf poppler-utils
    libimage-exiftool-perl ghostscript fonts-dejavu-core
    # Office copies read back by strict readers and by LibreOffice
    python3-docx python3-openpyxl libreoffice-writer-nogui libreoffice-calc-nogui
    # EPUB copies checked by the format's own checker
    epubcheck
    # window tests: the page in WebKitGTK from Python, a window manager, emoji for screenshots
    python3-gi gir1.2-gtk-3.0 gir1.2-webkit2-4.1 openbox fonts-noto-color-emoji wmctrl
    # the page and the command line in every language: the locales, fonts for every script
    # the catalogues use (as the package recommends)
    locales-all fonts-noto-core fonts-noto-cjk
)
# axe-core's installer: Debian's npm, unless the machine has its own Node.js with npm (whose
# nodejs package conflicts with Debian's npm).
if ! command -v npm >/dev/null; then
    PACKAGES+=(npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The page tests' accessibility checker, as the lock file pins it.
page_tests="$(cd "$(dirname "$0")/../tests/page" && pwd)"
if [ ! -f "$page_tests/node_modules/axe-core/axe.min.js" ]; then
    (cd "$page_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
