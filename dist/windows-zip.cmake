cmake_minimum_required(VERSION 3.22)
# cmake -P: stages the Windows program's folder and zips it (see windows.cmake).
# The DLLs are those the program and its plugins import, found by objdump in
# Qt's and MinGW's folders; the ones Windows itself provides are left out.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/platforms ${STAGE}/styles)
file(COPY ${PROGRAM} ${COMPRESSOR} DESTINATION ${STAGE})
file(COPY ${PLATFORM_PLUGIN} DESTINATION ${STAGE}/platforms)
file(COPY ${STYLE_PLUGIN} DESTINATION ${STAGE}/styles)

# Each imported DLL found in the folders given (by name, in any case: Windows
# does not tell case apart) is shipped and its own imports followed.
set(queue ${PROGRAM} ${PLATFORM_PLUGIN} ${STYLE_PLUGIN})
set(seen)
set(system)
while(queue)
  list(POP_FRONT queue binary)
  execute_process(COMMAND ${OBJDUMP} -p ${binary} OUTPUT_VARIABLE dump COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "DLL Name: " "" name "${import}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" key)
    if(key IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${key})
    set(found)
    foreach(dir ${DLL_DIRS})
      file(GLOB candidates ${dir}/*.dll ${dir}/*.DLL)
      foreach(candidate IN LISTS candidates)
        get_filename_component(candidateName ${candidate} NAME)
        string(TOLOWER "${candidateName}" candidateKey)
        if(candidateKey STREQUAL key AND NOT found)
          set(found ${candidate})
        endif()
      endforeach()
    endforeach()
    if(found)
      file(COPY ${found} DESTINATION ${STAGE})
      list(APPEND queue ${found})
    else()
      list(APPEND system ${name})
    endif()
  endforeach()
endwhile()
list(JOIN system " " system)
message(STATUS "Left to Windows: ${system}")

file(COPY ${DIST}/windows/README.txt DESTINATION ${STAGE})
# An unzipped copy is the player's own: its working files stay beside it.
file(COPY ${DIST}/wallabrix.portable DESTINATION ${STAGE})
# THIRD-PARTY.txt says what each shipped binary is under and where its source
# is; the two GNU licences are shipped once each, the shorter notices in licences.
file(COPY ${DIST}/windows/gzip-SOURCE.txt ${DIST}/windows/THIRD-PARTY.txt ${DIST}/windows/licences
     DESTINATION ${STAGE})
file(COPY_FILE ${GPL3} ${STAGE}/COPYING-GPL-3.txt)
file(COPY_FILE ${LGPL3} ${STAGE}/COPYING-LGPL-3.txt)
file(COPY_FILE ${DIST}/../LICENSE ${STAGE}/LICENSE.txt)

# The same commit gives the same zip: its files in a fixed order, all stamped
# with SOURCE_DATE_EPOCH (which the build gives every custom step, see
# CMakeLists.txt), and that time written as UTC, not in the machine's zone.
get_filename_component(parent ${STAGE} DIRECTORY)
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE ${parent} ${STAGE}/*)
list(SORT entries)
file(REMOVE ${ZIP})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip -- ${entries}
                WORKING_DIRECTORY ${parent} COMMAND_ERROR_IS_FATAL ANY)
