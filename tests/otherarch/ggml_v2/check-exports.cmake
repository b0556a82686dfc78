# The names of tensor library v2 that libhostlm exports are exactly those its
# exports.txt files list: nothing internal leaks, nothing listed is missing.
# Run as: cmake -DLIB=<libhostlm.so> -DEXPORT_LISTS=<exports.txt;...> -P check-exports.cmake
execute_process(COMMAND nm -D --defined-only -C ${LIB}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIB}")
endif()

set(exported "")
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
  if(name MATCHES "^(ggml_v2_.*|quants_unshuffled|SetQuantsUnshuffled|GetQuantsUnshuffled)$")
    list(APPEND exported "${name}")
  endif()
endforeach()

set(listed "")
foreach(file IN LISTS EXPORT_LISTS)
  file(STRINGS ${file} lines)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^#" AND NOT line STREQUAL "")
      list(APPEND listed "${line}")
    endif()
  endforeach()
endforeach()

set(unlisted ${exported})
list(REMOVE_ITEM unlisted ${listed})
set(missing ${listed})
list(REMOVE_ITEM missing ${exported})
if(unlisted OR missing)
  message(FATAL_ERROR "exported but not listed: ${unlisted}\nlisted but not exported: ${missing}")
endif()
list(LENGTH listed n)
message(STATUS "${n} names of tensor library v2 exported as listed")
