# The names libhostlm.so exports: the union of every subsystem folder's
# exports.txt (one dynamic symbol a line as `nm -D --defined-only -C` prints
# it, `#` comments). Everything else is hidden by a linker version script
# made from them, so a name is exported only when a list says so.

# hostlm_export_lists(<out-var>): the exports.txt of every folder that
# declared a subsystem or a stand-in.
function(hostlm_export_lists out)
  get_property(dirs GLOBAL PROPERTY HOSTLM_SUBSYSTEM_DIRS)
  list(REMOVE_DUPLICATES dirs)
  set(lists "")
  foreach(dir IN LISTS dirs)
    # Globbed, so that a list added later reconfigures the build.
    file(GLOB found CONFIGURE_DEPENDS ${dir}/exports.txt)
    list(APPEND lists ${found})
  endforeach()
  list(SORT lists)
  set(${out} ${lists} PARENT_SCOPE)
endfunction()

# hostlm_version_script(<target> <lists...>): links the target with a version
# script that keeps the listed names global and makes the rest local.
function(hostlm_version_script target)
  set(c_names "")
  set(cxx_names "")
  foreach(list_file IN LISTS ARGN)
    file(STRINGS ${list_file} lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" name)
      if(name STREQUAL "" OR name MATCHES "^#")
        continue()
      endif()
      # Plain identifiers are C names; the rest are demangled C++ names.
      if(name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        string(APPEND c_names "    ${name};\n")
      else()
        string(REPLACE "\"" "\\\"" quoted "${name}")
        string(APPEND cxx_names "      \"${quoted}\";\n")
      endif()
    endforeach()
  endforeach()
  set(script "{\n  global:\n${c_names}    extern \"C++\" {\n${cxx_names}    };\n  local: *;\n};\n")
  set(path ${CMAKE_BINARY_DIR}/hostlm-exports.map)
  file(CONFIGURE OUTPUT ${path} CONTENT "${script}" @ONLY)
  target_link_options(${target} PRIVATE -Wl,--version-script=${path})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${path})
  # A changed list reconfigures, so the script follows it.
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
endfunction()
