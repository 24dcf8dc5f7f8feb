cmake_minimum_required(VERSION 3.22)
# cmake -P, right after wallabrix.exe is linked (see windows-program.cmake):
# a Release program keeps its debug sections in PROGRAM.debug beside it and
# ships without them. Other builds keep theirs, for debugging in place.
if(NOT CONFIG STREQUAL "Release")
  return()
endif()
get_filename_component(folder ${PROGRAM} DIRECTORY)
get_filename_component(name ${PROGRAM} NAME)
execute_process(COMMAND ${OBJCOPY} --only-keep-debug ${name} ${name}.debug
                WORKING_DIRECTORY ${folder} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${STRIP} --strip-all ${name}
                WORKING_DIRECTORY ${folder} COMMAND_ERROR_IS_FATAL ANY)
# The link holds the file's name and checksum; a debugger finds it beside the program.
execute_process(COMMAND ${OBJCOPY} --add-gnu-debuglink=${name}.debug ${name}
                WORKING_DIRECTORY ${folder} COMMAND_ERROR_IS_FATAL ANY)
