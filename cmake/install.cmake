# How vorn-guard installs as a desktop application, and how its Debian package is made.
# Included at the end of the top CMakeLists.txt.

# No homepage, bug tracker or published screenshot exists, so the metadata names none.
set(VORN_RELEASE_DATE "2026-12-13")
set(VORN_PROJECT_LICENSE "GPL-3.0-or-later")
# On X11, Qt names the window's class after the executable.
set(VORN_WM_CLASS "vorn-guard")

configure_file(packaging/vorn-guard.desktop.in ${VORN_APP_ID}.desktop @ONLY)
configure_file(packaging/vorn-guard.metainfo.xml.in ${VORN_APP_ID}.metainfo.xml @ONLY)
configure_file(packaging/vorn-guard.1.in vorn-guard.1 @ONLY)
configure_file(packaging/vorn-guard.service.in vorn-guard.service @ONLY)

# Debian wants the manual page and the changelog compressed at the highest level, without a
# time stamp in the gzip header, so the same sources give the same bytes.
set(vorn_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/vorn-guard)
add_custom_command(OUTPUT vorn-guard.1.gz
  COMMAND gzip -9 -n -c vorn-guard.1 > vorn-guard.1.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vorn-guard.1
  COMMENT "Compressing the manual page")
add_custom_command(OUTPUT changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > changelog.gz
  DEPENDS packaging/changelog
  COMMENT "Compressing the changelog")
add_custom_target(vorn_compressed_docs ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vorn-guard.1.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

install(TARGETS vorn-guard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vorn-guard-engine RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vorn-guard)
# The user service that runs the guards without a desktop; systemd reads /usr/lib/systemd/user
# and /usr/local/lib/systemd/user alike. Installed, never enabled.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorn-guard.service
        DESTINATION lib/systemd/user)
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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorn-guard.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${vorn_doc_dir})

# Debian package (scripts/package.sh runs `cpack -G DEB` in a Release tree).
set(CPACK_PACKAGE_NAME "vorn-guard")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The VORN Guard developers")
# Debian asks for a name and an address. The maintainer is the project, which has no address of
# its own: the reserved .invalid domain says so instead of naming one that reaches nobody.
set(CPACK_PACKAGE_CONTACT "VORN Guard developers <maintainers@vorn-guard.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a service on a remote Linux server running over SSH")
# One line each, within the 80 columns Debian's tools show.
set(CPACK_PACKAGE_DESCRIPTION
    "A desktop tool with one window that checks one service (Apache, Nginx,\n\
MySQL or mysqld) on a remote Linux server at a fixed interval over SSH\n\
and restarts it with systemctl through sudo. The password is kept in the\n\
desktop's keyring.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "vorn-guard")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_PACKAGE_NAME "vorn-guard")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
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
