# How vorn-guard installs as a desktop application, and how its Debian package is made.
# Included at the end of the top CMakeLists.txt.

set(VORN_HOMEPAGE "https://github.com/vornguard/vorn-guard")
# AppStream wants screenshots by https URL; this is where the repository's copy is published.
set(VORN_SCREENSHOT_URL
    "https://raw.githubusercontent.com/vornguard/vorn-guard/v${PROJECT_VERSION}/resources/screenshot.png")
set(VORN_SCREENSHOT_WIDTH 472)
set(VORN_SCREENSHOT_HEIGHT 244)
set(VORN_RELEASE_DATE "2026-12-13")
set(VORN_PROJECT_LICENSE "LicenseRef-proprietary" CACHE STRING "SPDX id of the project's licence")
# On X11, Qt names the window's class after the executable.
set(VORN_WM_CLASS "vorn-guard")

configure_file(packaging/vorn-guard.desktop.in ${VORN_APP_ID}.desktop @ONLY)
configure_file(packaging/vorn-guard.metainfo.xml.in ${VORN_APP_ID}.metainfo.xml @ONLY)

install(TARGETS vorn-guard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VORN_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VORN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64 128 256)
  install(FILES resources/icons/vorn-guard-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${VORN_APP_ID}.png)
endforeach()
install(FILES resources/icons/vorn-guard.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${VORN_APP_ID}.svg)

# Debian package (scripts/package.sh runs `cpack -G DEB` in a Release tree).
set(CPACK_PACKAGE_NAME "vorn-guard")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The VORN Guard developers")
set(CPACK_PACKAGE_CONTACT "VORN Guard developers <vorn-guard@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a service on a remote Linux server running over SSH")
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop tool with one window that checks one service (Apache, Nginx, MySQL or mysqld) on\n\
a remote Linux server at a fixed interval over SSH and restarts it with systemctl through\n\
sudo. The password is kept in the desktop's keyring.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "vorn-guard")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_PACKAGE_NAME "vorn-guard")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VORN_HOMEPAGE}")
# Libraries it links come from dpkg-shlibdeps; these are loaded at run time instead: the X11
# platform plugin and the font the Chinese captions need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-wqy-microhei")
# Wayland without XWayland, and a keyring to keep the password in (QtKeychain loads libsecret
# itself): the tool runs without them, so they are only recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, libsecret-1-0, gnome-keyring | kwalletmanager")
include(CPack)

if(VORN_BUILD_TESTS)
  add_subdirectory(tests/install)
endif()
