# The layering rule, checked on the sources (cmake -P, also at configure time):
# - PontivexMac/: folders in the order of PX_APP_LAYERS, each including only itself and the ones
#   before it; UI/ views include only App/, AppAPI/ and UI/ (they read everything through the app
#   model), and only UI/main.cpp and the main-queue bridge (UI/QtMainQueue.*) reach Platform/ and
#   Adapters/. Of the core the application includes only pontivex.h and the foundation's headers.
#   Qt appears only in UI/, and in App/ without widgets (QtCore, QtDBus, QtNetwork).
# - src/: only the C entry points include the C-ABI helpers.
# Inputs: PX_SOURCE_DIR, PX_APP_LAYERS and PX_FOUNDATION_MODULES (lists separated by ";" or ",").
cmake_minimum_required(VERSION 3.25)

foreach(list PX_APP_LAYERS PX_FOUNDATION_MODULES)
  string(REPLACE "," ";" ${list} "${${list}}")
endforeach()
set(app_dir ${PX_SOURCE_DIR}/PontivexMac)
set(ui_wiring "^UI/(main\\.cpp|QtMainQueue\\.(hpp|cpp))$")
set(c_entry_points ffi.cpp app_ffi.cpp pairing_ffi.cpp ffi_support.cpp)
set(c_abi_helpers ffi_support.hpp ffi_handles.hpp pairing_ffi.hpp)
set(faults)

# Every #include of a file as "name" or <name>, in file order.
function(includes_of file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"].*$" "\\1\\2" name
                         "${line}")
    list(APPEND names "${name}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(before)
foreach(layer IN LISTS PX_APP_LAYERS)
  set(allowed ${before} ${layer})
  file(GLOB files RELATIVE ${app_dir} ${app_dir}/${layer}/*.cpp ${app_dir}/${layer}/*.hpp)
  foreach(file IN LISTS files)
    set(file_allowed ${allowed})
    if(layer STREQUAL "UI" AND NOT file MATCHES "${ui_wiring}")
      set(file_allowed App AppAPI UI)
    endif()
    includes_of(${app_dir}/${file} names)
    foreach(name IN LISTS names)
      string(SUBSTRING "${name}" 0 1 quote)
      string(SUBSTRING "${name}" 1 -1 path)
      if(quote STREQUAL "\"")
        if(path MATCHES "^([A-Za-z]+)/")
          if(NOT CMAKE_MATCH_1 IN_LIST file_allowed)
            list(APPEND faults "PontivexMac/${file} includes ${path}")
          endif()
        elseif(NOT path STREQUAL "pontivex.h")
          string(REGEX REPLACE "\\.hpp$" "" module "${path}")
          if(NOT module IN_LIST PX_FOUNDATION_MODULES)
            list(APPEND faults "PontivexMac/${file} includes the core's ${path}")
          endif()
        endif()
      elseif(path MATCHES "^Q")
        if(NOT layer STREQUAL "UI" AND NOT (layer STREQUAL "App" AND path MATCHES
                                                                     "^Qt(Core|DBus|Network)/"))
          list(APPEND faults "PontivexMac/${file} includes <${path}>")
        endif()
      endif()
    endforeach()
  endforeach()
  list(APPEND before ${layer})
endforeach()

file(GLOB core_files RELATIVE ${PX_SOURCE_DIR}/src ${PX_SOURCE_DIR}/src/*.cpp
     ${PX_SOURCE_DIR}/src/*.hpp)
foreach(file IN LISTS core_files)
  if(file IN_LIST c_entry_points OR file IN_LIST c_abi_helpers)
    continue()
  endif()
  includes_of(${PX_SOURCE_DIR}/src/${file} names)
  foreach(name IN LISTS names)
    string(SUBSTRING "${name}" 1 -1 path)
    if(path IN_LIST c_abi_helpers)
      list(APPEND faults "src/${file} includes the C-ABI helper ${path}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Layering rule broken:\n  ${text}")
endif()
