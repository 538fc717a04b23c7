# Inputs that the fuzzers (fuzz/, scripts/fuzz.sh) once found faults with,
# replayed through the same checks on every build.
tallyslip_test(test_fuzz_regressions
  SOURCES test_fuzz_regressions.cpp ${PROJECT_SOURCE_DIR}/fuzz/fuzz_checks.cpp
  LIBS escpos_parser)
