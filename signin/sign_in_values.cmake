# The sign-in's deployment values, checked when the project is configured so
# that a mistyped value fails the build instead of a sign-in.
#
# tallyslip_sign_in_value_errors(<out> <provider origin> <client id>) sets
# <out> to a description of what is wrong, or to the empty text.
function(tallyslip_sign_in_value_errors out origin client_id)
  set(errors "")
  set(origin_ok OFF)
  if(origin MATCHES "^https://[A-Za-z0-9][A-Za-z0-9.-]*(:([1-9][0-9]*))?$")
    if(NOT CMAKE_MATCH_2 OR CMAKE_MATCH_2 LESS_EQUAL 65535)
      set(origin_ok ON)
    endif()
  endif()
  if(NOT origin_ok)
    string(APPEND errors "TALLYSLIP_IDP_BASE_URL must be an https origin such as https://auth.example.com "
                         "(no path, no trailing slash), not '${origin}'. ")
  endif()
  string(LENGTH "${client_id}" length)
  if(NOT client_id MATCHES "^[a-z0-9]+$" OR NOT length EQUAL 26)
    string(APPEND errors "TALLYSLIP_OAUTH_CLIENT_ID must be 26 lower-case letters and digits, not '${client_id}'.")
  endif()
  string(STRIP "${errors}" errors)
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()
