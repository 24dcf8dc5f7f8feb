# `cpack -G DEB` in the build folder: wallabrix_<version>_<arch>.deb for /usr.
set(CPACK_PACKAGE_NAME wallabrix)
set(CPACK_PACKAGE_VENDOR "The Wallabrix developers")
set(CPACK_PACKAGE_CONTACT "The Wallabrix developers <wallabrix@users.noreply.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save-state editor for a Game Boy Advance platform game")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install step makes links and the desktop entry from CMAKE_INSTALL_PREFIX,
# which must therefore be the final /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# An editor for a game's files, not a game: Debian keeps games in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${WALLABRIX_HOMEPAGE})
# The synopsis comes from the summary above; this is the long text only.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Wallabrix edits the gzip-compressed save states (.sgm files) that the
VisualBoy Advance emulator writes for one Game Boy Advance platform game:
the hero's lives, apples and boxes, the Tiki Man power-up and the twenty
completed-level marks. The file is replaced in one step, and the version a
save replaces is kept as a backup.")
# gzip is essential, so only a versioned dependency says anything.
# fonts-comic-neue: the About title's face where Comic Sans MS is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gzip (>= 1.6), fonts-comic-neue")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The system's gzip, not a copy, beside the program.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-gzip-link.cmake)
set(CPACK_WALLABRIX_GZIP ${WALLABRIX_PROGRAM_DIR}/${WALLABRIX_GZIP_NAME})
# cpack stamps the package and all it holds with SOURCE_DATE_EPOCH, which it
# reads when it runs: this file, read by cpack, gives it the one CMakeLists.txt chose.
if(WALLABRIX_SOURCE_DATE_EPOCH)
  file(WRITE ${CMAKE_BINARY_DIR}/CPackSourceDate.cmake
       "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${WALLABRIX_SOURCE_DATE_EPOCH})\nendif()\n")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackSourceDate.cmake)
endif()

if(NOT WIN32)
  # lintian counts only __*_chk calls as fortified. The program is built with
  # _FORTIFY_SOURCE, yet its only fortified call is __open_2: its one-byte read
  # is proven safe when compiled and its pread's buffer has no size the compiler
  # can see. tests/e2e/debpackage.sh checks __open_2 is there and this is used.
  file(WRITE ${CMAKE_BINARY_DIR}/dist/lintian-overrides
       "# Fortified: it calls __open_2; no call left has a buffer size the compiler knows.\n"
       "wallabrix: hardening-no-fortify-functions [usr/lib/wallabrix/wallabrix]\n")
  # Only the package carries it (deb-gzip-link.cmake puts it in): an install
  # without the package has no use for a file of Debian's tools.
  set(CPACK_WALLABRIX_LINTIAN_OVERRIDES ${CMAKE_BINARY_DIR}/dist/lintian-overrides)
  set(CPACK_WALLABRIX_LINTIAN_DIR ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
endif()

include(CPack)
