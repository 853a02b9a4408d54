#!/usr/bin/env bash
# Installs the Debian packages scrivette builds, tests and runs with.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build make pkg-config
  # libraries
  libasio-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libutf8proc-dev
  libxxhash-dev libssl-dev libcurl4-openssl-dev libyaml-dev libarchive-dev
  libpcre2-dev libre2-dev librsvg2-dev libcairo2-dev libfontconfig-dev
  zlib1g-dev libdeflate-dev libexpat1-dev libxml2-dev libfreetype-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev
  # runtime tools
  ffmpeg librsvg2-bin tmux git less fonts-dejavu-core
  # fonts: the first face of the stills' font list, CJK and colour emoji
  fonts-jetbrains-mono fonts-noto-cjk fonts-noto-color-emoji
  # test tools
  jq python3 zsh fish asciinema file curl chromium
  # build tools
  python3-yaml
  # fuzzing (make fuzz)
  clang-14 libfuzzer-14-dev
)
# Node and npm drive the browser test of the live page; any installed Node
# (18 or newer) will do, so the Debian packages come in only when the
# commands are missing.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
