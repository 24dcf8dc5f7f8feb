# Runs in cpack after the install into the staging folder, before packing:
# the system's gzip in place of the copy, and what only the package carries.
file(GLOB_RECURSE copies LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_WALLABRIX_GZIP}")
if(NOT copies)
  message(FATAL_ERROR "No ${CPACK_WALLABRIX_GZIP} under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(copy IN LISTS copies)
  file(REMOVE "${copy}")
  file(CREATE_LINK /bin/gzip "${copy}" SYMBOLIC)
endforeach()

if(CPACK_WALLABRIX_LINTIAN_OVERRIDES)
  foreach(copy IN LISTS copies)
    # <staging>/<package>/usr/lib/wallabrix/gzip: the package's root is above the program's folder.
    string(REPLACE "/${CPACK_WALLABRIX_GZIP}" "" root "${copy}")
    file(MAKE_DIRECTORY "${root}/${CPACK_WALLABRIX_LINTIAN_DIR}")
    file(COPY_FILE "${CPACK_WALLABRIX_LINTIAN_OVERRIDES}" "${root}/${CPACK_WALLABRIX_LINTIAN_DIR}/wallabrix")
  endforeach()
endif()
