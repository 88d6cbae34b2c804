# The English dictionary compiled into the library that holds L10n: generated from the resource at
# build time, so the library needs no file beside the program.
function(px_add_l10n_dictionary target)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(source ${CMAKE_SOURCE_DIR}/PontivexMac/resources/localization-en.json)
  set(script ${CMAKE_SOURCE_DIR}/scripts/generate_l10n_dictionary.py)
  set(output ${CMAKE_BINARY_DIR}/generated/localization_en.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND Python3::Interpreter ${script} ${source} ${output}
    DEPENDS ${source} ${script}
    COMMENT "Generating the built-in English dictionary"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
