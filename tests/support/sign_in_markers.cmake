# Looks for the sign-in module in a built program or library: its entry
# point's name, its routes and endpoints, the built-in provider and client id,
# and cpp-httplib among the libraries it loads.
#   cmake -DBINARY=<file> -DEXPECT=absent|present -DPROVIDER=<origin> -DCLIENT_ID=<id> -P sign_in_markers.cmake
foreach(var BINARY EXPECT PROVIDER CLIENT_ID)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()

string(REPLACE "." "\\." provider_pattern "${PROVIDER}")
file(STRINGS "${BINARY}" found
     REGEX "oauth_login|/oauth2/token|/shop/return|${provider_pattern}|${CLIENT_ID}")
list(REMOVE_DUPLICATES found)

file(GET_RUNTIME_DEPENDENCIES
     LIBRARIES "${BINARY}"
     RESOLVED_DEPENDENCIES_VAR resolved
     UNRESOLVED_DEPENDENCIES_VAR unresolved)
foreach(lib IN LISTS resolved unresolved)
  if(lib MATCHES "cpp-httplib")
    list(APPEND found "needs ${lib}")
  endif()
endforeach()

list(LENGTH found count)
if(EXPECT STREQUAL "absent" AND count GREATER 0)
  message(FATAL_ERROR "${BINARY} contains the sign-in module: ${found}")
elseif(EXPECT STREQUAL "present" AND count EQUAL 0)
  message(FATAL_ERROR "${BINARY} shows no sign-in module, so the check cannot see it")
endif()
message(STATUS "${BINARY}: ${count} sign-in markers, as expected (${EXPECT})")
