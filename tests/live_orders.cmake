# Live orders: the relay client, its receive thread and the live-order
# dialog, against a TLS WebSocket relay on loopback (tests/support/test_relay)
# whose CA is made at test time.
if(NOT TALLYSLIP_BUILD_GUI)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS WebSockets Network)

add_library(test_relay STATIC support/test_relay.cpp)
target_include_directories(test_relay PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
find_package(OpenSSL REQUIRED)
target_link_libraries(test_relay PUBLIC Qt6::WebSockets Qt6::Network GTest::gtest OpenSSL::Crypto)

tallyslip_qt_test(test_relay_messages SOURCES test_relay_messages.cpp)
tallyslip_qt_test(test_event_loop_call SOURCES test_event_loop_call.cpp)
tallyslip_qt_test(test_relay_connection SOURCES test_relay_connection.cpp LIBS test_relay)
# Once more, the certificate check alone, with the system's CA folder
# replaced by an empty one in a mount namespace of the test's own (root, or
# user namespaces, needed; skipped where neither is to be had).
add_test(NAME test_relay_connection_system_store
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/private_system_store.sh
                 $<TARGET_FILE:test_relay_connection> the_system_store_is_not_trusted)
set_tests_properties(test_relay_connection_system_store PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TALLYSLIP_LOOPBACK_ONLY=1"
  SKIP_RETURN_CODE 77 TIMEOUT 300)
# The burst of 1,000 orders takes far longer under the sanitizers; there a
# smaller burst shows the same ordering and numbering.
if(TALLYSLIP_SANITIZE)
  set(LIVE_BURST_ENV "TALLYSLIP_LIVE_BURST=150")
endif()
tallyslip_qt_test(test_live_order_burst SOURCES test_live_order_burst.cpp LIBS test_relay ENV ${LIVE_BURST_ENV})
tallyslip_qt_test(test_websocket_dialog SOURCES test_websocket_dialog.cpp LIBS test_relay)
foreach(t IN ITEMS test_live_order_burst test_websocket_dialog)
  add_dependencies(${t} virtual-printer)
endforeach()
set_tests_properties(test_live_order_burst PROPERTIES TIMEOUT 900)
# Connect with the real sign-in: it starts the callback listener on port 3001.
tallyslip_qt_test(test_websocket_sign_in SOURCES test_websocket_sign_in.cpp
  LIBS PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto LOCK tallyslip_port_3001)
