# The configure-time check of the sign-in's deployment values, as a table.
#   cmake -DMODULE=<tallyslip/sign_in_values.cmake> -P sign_in_values_cases.cmake
include(${MODULE})

set(good_client "abcdefghijklmnopqrstuvwxyz")
# origin | client id | expected: ok, origin or client (which value is refused)
set(cases
  "https://auth.vendora.example|${good_client}|ok"
  "https://127.0.0.1:8443|0123456789abcdef0123456789|ok"
  "https://a.example:65535|${good_client}|ok"
  "http://auth.vendora.example|${good_client}|origin"
  "https://auth.vendora.example/|${good_client}|origin"
  "https://auth.vendora.example/oauth2|${good_client}|origin"
  "https://auth.vendora.example:0|${good_client}|origin"
  "https://auth.vendora.example:65536|${good_client}|origin"
  "https://user@auth.vendora.example|${good_client}|origin"
  "https://|${good_client}|origin"
  "https://auth.vendora.example|abcdefghijklmnopqrstuvwxy|client"
  "https://auth.vendora.example|abcdefghijklmnopqrstuvwxyz0|client"
  "https://auth.vendora.example|Abcdefghijklmnopqrstuvwxyz|client"
  "https://auth.vendora.example|abcdefghijklmnopqrstuvwx-z|client")

set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 origin)
  list(GET fields 1 client)
  list(GET fields 2 expected)
  tallyslip_sign_in_value_errors(errors "${origin}" "${client}")
  set(got ok)
  if(errors MATCHES "TALLYSLIP_IDP_BASE_URL" AND errors MATCHES "TALLYSLIP_OAUTH_CLIENT_ID")
    set(got both)
  elseif(errors MATCHES "TALLYSLIP_IDP_BASE_URL")
    set(got origin)
  elseif(errors MATCHES "TALLYSLIP_OAUTH_CLIENT_ID")
    set(got client)
  endif()
  if(NOT got STREQUAL expected)
    string(APPEND failures "\n  ${origin} / ${client}: expected ${expected}, got ${got} (${errors})")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "sign-in values check:${failures}")
endif()
