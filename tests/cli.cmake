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
