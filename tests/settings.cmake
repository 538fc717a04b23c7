# Settings store, logging and the core library's start-up.
tallyslip_test(test_config SOURCES test_config.cpp)
tallyslip_test(test_log SOURCES test_log.cpp)
tallyslip_test(test_startup SOURCES test_startup.cpp)
# Stands between the core library and fsync/rename to check their order.
tallyslip_test(test_settings_durability SOURCES test_settings_durability.cpp LIBS ${CMAKE_DL_LIBS})
