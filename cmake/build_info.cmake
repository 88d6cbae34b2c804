# The build information (version, build number, UTC build date) compiled into the application:
# written at every build, but the source only changes when one of its values does (the date is
# kept to the minute), so an unchanged build recompiles nothing.
if(CMAKE_SCRIPT_MODE_FILE)
  string(TIMESTAMP date "%Y-%m-%dT%H:%MZ" UTC)
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-list --count HEAD
                  OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR build STREQUAL "")
    set(build "0")
  endif()
  set(text "// Generated at build time by cmake/build_info.cmake.\n#include <string_view>\n")
  string(APPEND text "extern const std::string_view kBuildInformationDocument;\n")
  string(APPEND text "const std::string_view kBuildInformationDocument = R\"({\"version\":\"${VERSION}\",\"build\":\"${build}\",\"buildDateUtc\":\"${date}\"})\";\n")
  if(EXISTS ${OUTPUT})
    file(READ ${OUTPUT} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT} "${text}")
  endif()
  return()
endif()

set(PX_VERSION "0.1.0" CACHE STRING "The application's version shown to the user")

function(px_add_build_info target)
  set(output ${CMAKE_BINARY_DIR}/generated/build_information.cpp)
  add_custom_target(${target}_build_info
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${output}
            -DVERSION=${PX_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
    BYPRODUCTS ${output}
    COMMENT "Build information"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
  add_dependencies(${target} ${target}_build_info)
endfunction()
