# Runs in cpack after the install into the staging folder, before packing.
file(GLOB_RECURSE copies LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_WALLABRIX_GZIP}")
if(NOT copies)
  message(FATAL_ERROR "No ${CPACK_WALLABRIX_GZIP} under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(copy IN LISTS copies)
  file(REMOVE "${copy}")
  file(CREATE_LINK /bin/gzip "${copy}" SYMBOLIC)
endforeach()
