#!/usr/bin/env bash
# Installs everything vorn-guard needs to build, run and pass its tests on Debian 12.
# Run as root, or as a user who may use sudo.
set -euo pipefail

# One list for the whole project; add to it rather than installing by hand.
PACKAGES=(
    # build
    g++ cmake ninja-build pkg-config
    # libraries
    qt6-base-dev qt6-qpa-plugins libssh-dev libssl-dev libsimpleini-dev qtkeychain-qt6-dev libgtest-dev
    # headless window, screenshots, fonts for the Chinese captions
    xvfb xauth imagemagick x11-apps fonts-wqy-microhei
    # the start-up benchmark watches the X server for the window and its first frame
    libxcb1-dev libxcb-damage0-dev
    # the system keyring the password is kept in, and a private session for tests
    gnome-keyring dbus dbus-x11 libsecret-tools
    # the local SSH server and web server the end-to-end tests guard
    openssh-server openssh-client sshpass nginx-light
    # the real sudo, whose answer to a user without a terminal the sandbox imitates
    sudo
    # what the demo server script calls: ss, pgrep, useradd/chpasswd, runuser
    iproute2 procps passwd util-linux
    # the Debian package and its checks: library dependencies, CPack's file type probe, Debian's
    # own package checker, desktop entry and AppStream validators, the window class under Xvfb
    dpkg-dev file lintian desktop-file-utils appstream x11-utils
    # the autostart entry launched as GNOME's session launches it (gio launch)
    libglib2.0-bin
    # fuzzing: clang with libFuzzer's runtime (libclang_rt.fuzzer) and the sanitizers
    clang libclang-rt-14-dev
    # alerts: HTTPS and SMTP transfers, the robots' JSON, and the local mail server the tests use
    libcurl4-openssl-dev nlohmann-json3-dev python3-aiosmtpd
    # the history of cycles: an embedded SQLite database
    libsqlite3-dev
    # the history's charts
    qt6-charts-dev
    # the guards without a desktop: readiness for systemd (sd_notify), and systemd's own check of
    # the user service the package installs
    libsystemd-dev systemd
    # the guards' figures for Prometheus (its client library and pull endpoint), and Prometheus
    # itself with promtool, which the tests run on the exported configuration
    prometheus-cpp-dev prometheus
)

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y "${PACKAGES[@]}"
