# The desktop program, headless: QtTest executables on Qt's offscreen
# platform, each in a world of its own (HOME, TEMP and TEMP_PATH in fresh
# folders, printer and relay on loopback; see support/gui_test_env.hpp).
if(NOT TALLYSLIP_BUILD_GUI)
  return()
endif()
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

# tallyslip_qt_test(<name> SOURCES ... [LIBS ...] [ENV ...] [LOCK ...])
function(tallyslip_qt_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE gui_app Qt6::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    TALLYSLIP_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TALLYSLIP_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TALLYSLIP_LOOPBACK_ONLY=1;${T_ENV}"
    TIMEOUT 300)
  if(T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCK}")
  endif()
endfunction()

tallyslip_qt_test(test_gui_window SOURCES test_gui_window.cpp)
tallyslip_qt_test(test_gui_open SOURCES test_gui_open.cpp)
tallyslip_qt_test(test_gui_browse SOURCES test_gui_browse.cpp)
add_dependencies(test_gui_browse virtual-printer)
tallyslip_qt_test(test_gui_program SOURCES test_gui_program.cpp)
target_compile_definitions(test_gui_program PRIVATE TALLYSLIP_GUI_PROGRAM="$<TARGET_FILE:gui>")
add_dependencies(test_gui_program gui)
tallyslip_qt_test(test_config_dialog SOURCES test_config_dialog.cpp)
