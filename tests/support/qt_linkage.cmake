# Looks for Qt among the libraries a built program or library loads,
# directly or through others.
#   cmake -DBINARY=<file> -DEXPECT=absent|present -P qt_linkage.cmake
foreach(var BINARY EXPECT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()

file(GET_RUNTIME_DEPENDENCIES
     LIBRARIES "${BINARY}"
     RESOLVED_DEPENDENCIES_VAR resolved
     UNRESOLVED_DEPENDENCIES_VAR unresolved)
set(qt "")
foreach(lib IN LISTS resolved unresolved)
  get_filename_component(name "${lib}" NAME)
  if(name MATCHES "^libQt")
    list(APPEND qt "${name}")
  endif()
endforeach()
list(LENGTH resolved loaded)
if(loaded EQUAL 0)
  message(FATAL_ERROR "no libraries found for ${BINARY}, so the check cannot see Qt")
endif()

list(LENGTH qt count)
if(EXPECT STREQUAL "absent" AND count GREATER 0)
  message(FATAL_ERROR "${BINARY} loads Qt: ${qt}")
elseif(EXPECT STREQUAL "present" AND count EQUAL 0)
  message(FATAL_ERROR "${BINARY} loads no Qt library, so the check cannot see it")
endif()
message(STATUS "${BINARY}: Qt ${EXPECT} (${count} Qt libraries among ${loaded})")
