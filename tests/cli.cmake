# The command-line program: its parser in-process, the built program as a
# child process (ranges, statuses, the opener), and printing through the
# virtual printer.
tallyslip_test(test_cli_args SOURCES test_cli_args.cpp LIBS cli_app)

foreach(name test_cli_batch test_cli_printing test_cli_isolation)
  tallyslip_test(${name} SOURCES ${name}.cpp LIBS cli_app ENV TALLYSLIP_LOOPBACK_ONLY=1)
  target_compile_definitions(${name} PRIVATE TALLYSLIP_CLI_PROGRAM="$<TARGET_FILE:cli>")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(${name} cli virtual-printer)
endforeach()

# The command-line program and the core library load no Qt; the same check
# finds Qt in the desktop program when it is built.
set(qt_linkage_checks "cli:cli:absent" "core:tallyslip:absent")
if(TALLYSLIP_BUILD_GUI)
  list(APPEND qt_linkage_checks "gui:gui:present")
endif()
foreach(entry IN LISTS qt_linkage_checks)
  string(REPLACE ":" ";" check "${entry}")
  list(GET check 0 label)
  list(GET check 1 target)
  list(GET check 2 expect)
  add_test(NAME QtLinkage.${label}
           COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -DEXPECT=${expect}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/support/qt_linkage.cmake)
endforeach()
