# wallabrix.exe's own parts on Windows, included from src/CMakeLists.txt:
# its icon, version record and manifest as resources, and a Release program
# without debug sections.

# The icon, from the PNGs rendered from the drawing. Windows wants the 256 px
# image PNG-compressed; the smaller ones stay bitmaps, which every part of
# Windows reads. The MSI installer uses this file and target too.
find_program(WALLABRIX_ICOTOOL icotool REQUIRED)
set(WALLABRIX_ICO ${CMAKE_BINARY_DIR}/wallabrix.ico)
set(icons ${CMAKE_SOURCE_DIR}/src/gui/shell/icons)
set(icoBitmaps)
foreach(size 16 24 32 48 64 128)
  list(APPEND icoBitmaps ${icons}/wallabrix-${size}.png)
endforeach()
add_custom_command(OUTPUT ${WALLABRIX_ICO}
  COMMAND ${WALLABRIX_ICOTOOL} --create --output=${WALLABRIX_ICO} ${icoBitmaps} --raw=${icons}/wallabrix-256.png
  DEPENDS ${icoBitmaps} ${icons}/wallabrix-256.png
  COMMENT "Making wallabrix.ico"
  VERBATIM)
add_custom_target(wallabrix_icon DEPENDS ${WALLABRIX_ICO})

# The version record: 1.0.0 is 1,0,0,0 and the text "1.00" (major, then the
# minor in two digits).
if(PROJECT_VERSION_MINOR GREATER 99)
  message(FATAL_ERROR "The version text holds a minor version of two digits, not ${PROJECT_VERSION_MINOR}")
endif()
if(PROJECT_VERSION_MINOR LESS 10)
  set(WALLABRIX_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.0${PROJECT_VERSION_MINOR}")
else()
  set(WALLABRIX_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
endif()
set(tweak 0)
if(PROJECT_VERSION_TWEAK)
  set(tweak ${PROJECT_VERSION_TWEAK})
endif()
set(WALLABRIX_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${tweak}")
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE WALLABRIX_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT WALLABRIX_COPYRIGHT)
  message(FATAL_ERROR "No copyright line in LICENSE for the version record")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE)
set(WALLABRIX_MANIFEST ${CMAKE_SOURCE_DIR}/dist/windows/wallabrix.manifest)
configure_file(${CMAKE_SOURCE_DIR}/dist/windows/wallabrix.rc.in ${CMAKE_BINARY_DIR}/wallabrix.rc @ONLY)

# A library of its own, so the C++ warning options never reach windres.
# windres reports no dependencies: name the icon and manifest here.
add_library(wallabrix_resources OBJECT ${CMAKE_BINARY_DIR}/wallabrix.rc)
set_target_properties(wallabrix_resources PROPERTIES AUTOMOC OFF AUTORCC OFF AUTOUIC OFF)
set_source_files_properties(${CMAKE_BINARY_DIR}/wallabrix.rc PROPERTIES
  OBJECT_DEPENDS "${WALLABRIX_ICO};${WALLABRIX_MANIFEST}")
add_dependencies(wallabrix_resources wallabrix_icon)
target_link_libraries(wallabrix PRIVATE wallabrix_resources)

# A Release program ships without its debug sections (about half its size);
# they stay in the build folder as wallabrix.exe.debug, named by the program's
# debug link, for a debugger and for reading crash addresses.
find_program(WALLABRIX_OBJCOPY NAMES ${CMAKE_CXX_COMPILER_TARGET}-objcopy x86_64-w64-mingw32-objcopy REQUIRED)
find_program(WALLABRIX_STRIP NAMES ${CMAKE_CXX_COMPILER_TARGET}-strip x86_64-w64-mingw32-strip REQUIRED)
add_custom_command(TARGET wallabrix POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DCONFIG=$<CONFIG> -DPROGRAM=$<TARGET_FILE:wallabrix>
          -DOBJCOPY=${WALLABRIX_OBJCOPY} -DSTRIP=${WALLABRIX_STRIP}
          -P ${CMAKE_SOURCE_DIR}/dist/windows-strip.cmake
  VERBATIM)
# A changed script takes effect at once: it re-links the program.
set_property(TARGET wallabrix APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/dist/windows-strip.cmake)
