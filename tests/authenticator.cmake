find_package(OpenSSL REQUIRED)
# The browser sign-in, against a local HTTPS identity provider with a test CA
# made at test time. Every test that starts the callback listener holds the
# lock on port 3001, so they never run side by side.
tallyslip_test(test_oauth_client SOURCES test_oauth_client.cpp
  LIBS tallyslip_authenticator_testing PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
target_include_directories(test_oauth_client PRIVATE ${PROJECT_SOURCE_DIR})

tallyslip_test(test_authenticator SOURCES test_authenticator.cpp
  LIBS tallyslip_authenticator_testing PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  PROPERTIES RESOURCE_LOCK tallyslip_port_3001)

# What one local client can make the callback listener hold, measured on
# the process (memory, threads).
tallyslip_test(test_authenticator_limits SOURCES test_authenticator_limits.cpp
  LIBS tallyslip_authenticator_testing PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  PROPERTIES RESOURCE_LOCK tallyslip_port_3001)

# The command-line program and the core library carry none of the sign-in
# module; the same check finds it in a program that links it.
foreach(check IN ITEMS "cli;cli;absent" "core;tallyslip;absent" "linked;test_authenticator;present")
  list(GET check 0 label)
  list(GET check 1 target)
  list(GET check 2 expect)
  add_test(NAME SignInLibrary.Markers.${label}
           COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -DEXPECT=${expect}
                   -DPROVIDER=${TALLYSLIP_IDP_BASE_URL} -DCLIENT_ID=${TALLYSLIP_OAUTH_CLIENT_ID}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/support/sign_in_markers.cmake)
endforeach()

# The stand-in browser that the tests put on PATH as the desktop's opener.
add_executable(stand_in_browser stand_in_browser.cpp)
target_include_directories(stand_in_browser PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(stand_in_browser PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
add_dependencies(test_authenticator stand_in_browser)
target_compile_definitions(test_authenticator PRIVATE TALLYSLIP_STAND_IN_BROWSER="$<TARGET_FILE:stand_in_browser>")

# Once with a real browser: headless Chromium.
tallyslip_test(test_authenticator_browser SOURCES test_authenticator_browser.cpp
  LIBS tallyslip_authenticator_testing PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto
  PROPERTIES RESOURCE_LOCK tallyslip_port_3001)

# The configure-time check of TALLYSLIP_IDP_BASE_URL and TALLYSLIP_OAUTH_CLIENT_ID.
add_test(NAME SignInLibrary.ConfigureTimeValueCheck
         COMMAND ${CMAKE_COMMAND} -DMODULE=${PROJECT_SOURCE_DIR}/tallyslip/sign_in_values.cmake
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/support/sign_in_values_cases.cmake)
