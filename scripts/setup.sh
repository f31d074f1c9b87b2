#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a fresh
# Debian 12 machine (run as root, or with sudo available). Safe to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libfmt-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libarchive-dev ca-certificates openssl libbrotli-dev libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth xdotool python3-gi gir1.2-gtk-3.0
  python3 python3-fitz python3-pil python3-numpy python3-tesserocr tesseract-ocr tesseract-ocr-bod
  tesseract-ocr-chi-sim tesseract-ocr-chi-tra tesseract-ocr-eng
  python3-torch libopenblas0-pthread
  fonts-noto-core fonts-noto-cjk fonts-ddc-uchen fonts-monlam fonts-tibetan-machine poppler-utils unzip
  libharfbuzz-subset0 epubcheck python3-docx
  clang libclang-rt-14-dev clang-tidy clang-format pyflakes3 python3-clang-14
  chromium nodejs npm curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The machine may already carry its own node and npm (newer than Debian's): keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Fonts the engine and the front end carry: copied from Debian's packages.
mkdir -p "$root/engine/fonts"
install -m 0644 /usr/share/fonts/truetype/noto/NotoSerifTibetan-Regular.ttf "$root/engine/fonts/"

if [ -f "$root/web/package-lock.json" ]; then
  stamp="$root/web/node_modules/.kelsa-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$root/web/package-lock.json" "$stamp"; then
    (cd "$root/web" && npm ci --no-audit --no-fund)
    cp "$root/web/package-lock.json" "$stamp"
  fi
fi
