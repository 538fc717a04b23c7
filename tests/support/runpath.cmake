# Reads the library search path (RUNPATH, RPATH) of a program or library and
# fails on any element the loader would take relative to the folder the
# program is started from: an empty one (a leading, doubled or trailing ':')
# or a relative path. Elements starting at $ORIGIN are the program's own.
#   cmake -DBINARY=<file> -P runpath.cmake
# install_tree.cmake includes this file for tallyslip_check_runpath().

function(tallyslip_check_runpath binary)
  find_program(READELF_PROGRAM readelf REQUIRED)
  execute_process(COMMAND ${READELF_PROGRAM} -d "${binary}"
                  OUTPUT_VARIABLE dynamic ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT dynamic MATCHES "\\(NEEDED\\)")
    message(FATAL_ERROR "cannot read the dynamic section of ${binary}: ${error}")
  endif()
  string(REGEX MATCHALL "Library r(un)?path: \\[[^]\n]*\\]" entries "${dynamic}")
  set(faults "")
  set(shown "")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^Library r(un)?path: \\[(.*)\\]$" "\\2" search_path "${entry}")
    list(APPEND shown "[${search_path}]")
    # Each element between the colons, the empty ones included.
    string(REPLACE ":" ";" elements "${search_path}")
    foreach(element IN LISTS elements)
      if(element STREQUAL "")
        list(APPEND faults "an empty element, which is the current folder")
      elseif(NOT IS_ABSOLUTE "${element}" AND NOT element MATCHES "^\\$(ORIGIN|{ORIGIN})(/|$)")
        list(APPEND faults "the relative element '${element}'")
      endif()
    endforeach()
  endforeach()
  if(faults)
    list(REMOVE_DUPLICATES faults)
    string(REPLACE ";" ", " faults "${faults}")
    message(FATAL_ERROR "${binary} searches for libraries in ${shown}: ${faults}")
  endif()
  if(shown)
    message(STATUS "${binary}: library search path ${shown}")
  else()
    message(STATUS "${binary}: no library search path of its own")
  endif()
endfunction()

if(DEFINED BINARY)
  tallyslip_check_runpath("${BINARY}")
endif()
