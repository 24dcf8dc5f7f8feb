# The Windows zip: `cmake --build build-win --target windows_zip` makes
# wallabrix-VERSION-win64.zip with the program, the DLLs it loads, the two Qt
# plugins it needs, gzip.exe, the licences of all of them (THIRD-PARTY.txt) and a README.
set(WALLABRIX_ZIP ${CMAKE_BINARY_DIR}/wallabrix-${PROJECT_VERSION}-win64.zip)
find_program(WALLABRIX_OBJDUMP NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump x86_64-w64-mingw32-objdump REQUIRED)
set(WALLABRIX_GPL3 /usr/share/common-licenses/GPL-3 CACHE FILEPATH "The GPL-3.0 text shipped with gzip.exe and the GCC run-time DLLs")
set(WALLABRIX_LGPL3 /usr/share/common-licenses/LGPL-3 CACHE FILEPATH "The LGPL-3.0 text shipped with Qt's DLLs")
# The shorter licence notices, committed as text (THIRD-PARTY.txt names them).
file(GLOB WALLABRIX_LICENCE_NOTES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/dist/windows/licences/*.txt)
add_custom_command(OUTPUT ${WALLABRIX_ZIP}
  COMMAND ${CMAKE_COMMAND}
    -DPROGRAM=$<TARGET_FILE:wallabrix>
    -DCOMPRESSOR=${CMAKE_BINARY_DIR}/${WALLABRIX_GZIP_NAME}
    -DPLATFORM_PLUGIN=$<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>
    -DSTYLE_PLUGIN=$<TARGET_FILE:Qt6::QWindowsVistaStylePlugin>
    -DDLL_DIRS=$<TARGET_FILE_DIR:Qt6::Core>$<SEMICOLON>${WALLABRIX_ZLIB_DIR}
    -DOBJDUMP=${WALLABRIX_OBJDUMP}
    -DGPL3=${WALLABRIX_GPL3}
    -DLGPL3=${WALLABRIX_LGPL3}
    -DDIST=${CMAKE_SOURCE_DIR}/dist
    -DSTAGE=${CMAKE_BINARY_DIR}/zip/wallabrix-${PROJECT_VERSION}-win64
    -DZIP=${WALLABRIX_ZIP}
    -P ${CMAKE_SOURCE_DIR}/dist/windows-zip.cmake
  DEPENDS wallabrix gzip_beside ${CMAKE_SOURCE_DIR}/dist/windows-zip.cmake
          ${CMAKE_SOURCE_DIR}/dist/windows/README.txt ${CMAKE_SOURCE_DIR}/dist/windows/gzip-SOURCE.txt
          ${CMAKE_SOURCE_DIR}/dist/windows/THIRD-PARTY.txt ${WALLABRIX_LICENCE_NOTES}
          ${CMAKE_SOURCE_DIR}/dist/wallabrix.portable
  COMMENT "Making ${WALLABRIX_ZIP}"
  VERBATIM)
add_custom_target(windows_zip DEPENDS ${WALLABRIX_ZIP})

# The per-user installer: `cmake --build build-win --target windows_msi` makes
# wallabrix-VERSION-win64-setup.msi with wixl from the zip's stage folder (all
# of it but the portable marker), so it installs whatever the zip holds.
set(WALLABRIX_MSI ${CMAKE_BINARY_DIR}/wallabrix-${PROJECT_VERSION}-win64-setup.msi)
# Windows Installer finds the earlier versions to replace by this code: never change it.
set(WALLABRIX_MSI_UPGRADE_CODE 6E3D1EC1-420A-41F4-A4EA-44EE0717C42C)
find_program(WALLABRIX_WIXL wixl)
find_program(WALLABRIX_MSIBUILD msibuild)
find_program(WALLABRIX_MSIINFO msiinfo)
add_custom_command(OUTPUT ${WALLABRIX_MSI}
  COMMAND ${CMAKE_COMMAND}
    -DSTAGE=${CMAKE_BINARY_DIR}/zip/wallabrix-${PROJECT_VERSION}-win64
    -DTEMPLATE=${CMAKE_SOURCE_DIR}/dist/windows/wallabrix.wxs.in
    -DWXS=${CMAKE_BINARY_DIR}/msi/wallabrix.wxs
    -DMSI=${WALLABRIX_MSI}
    -DICON=${CMAKE_BINARY_DIR}/wallabrix.ico
    -DVERSION=${PROJECT_VERSION}
    -DUPGRADE_CODE=${WALLABRIX_MSI_UPGRADE_CODE}
    "-DMANUFACTURER=The Wallabrix developers"
    -DHOMEPAGE=${WALLABRIX_HOMEPAGE}
    -DWIXL=${WALLABRIX_WIXL}
    -DMSIBUILD=${WALLABRIX_MSIBUILD}
    -DMSIINFO=${WALLABRIX_MSIINFO}
    -P ${CMAKE_SOURCE_DIR}/dist/windows-msi.cmake
  DEPENDS ${WALLABRIX_ZIP} ${CMAKE_SOURCE_DIR}/dist/windows-msi.cmake ${CMAKE_SOURCE_DIR}/dist/windows/wallabrix.wxs.in
          wallabrix_icon ${CMAKE_BINARY_DIR}/wallabrix.ico
  COMMENT "Making ${WALLABRIX_MSI}"
  VERBATIM)
add_custom_target(windows_msi DEPENDS ${WALLABRIX_MSI})
add_dependencies(windows_msi windows_zip)
