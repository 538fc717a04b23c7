# Installs the build tree with `cmake --install --prefix PREFIX`, below
# DESTDIR when one is given, and checks what came out:
#   - nothing was written outside DESTDIR/PREFIX: not where the build was
#     configured to install, not into PREFIX of the running system when
#     staging, nowhere else in the scratch folder;
#   - each link, read as the running system will read it, leads to the file
#     it stands for: the font and root CA of Debian's packages, the programs;
#   - no installed program or library searches the current folder for
#     libraries;
#   - with RUN_CLI, the installed tallyslip-cli prints the sample export in
#     image-only mode to the very receipts the build tree's cli makes.
#
#   cmake -DBUILD_DIR=<dir> -DSCRATCH=<dir> -DPREFIX=<abs path or "scratch">
#         [-DDESTDIR=ON] [-DRUN_CLI=ON] -DCONFIGURED_PREFIX=<dir>
#         -DBINDIR=<rel> -DPRIVATE_DIR=<rel> -DPROGRAMS=<name,name,...>
#         -DFONT_SOURCE=<file> [-DROOT_CA_SOURCE=<file>]
#         -DREFERENCE_CLI=<build tree cli> -DSAMPLE=<export file>
#         -P install_tree.cmake
# SCRATCH is emptied first and removed when every check passed.
cmake_policy(VERSION 3.25)
foreach(var BUILD_DIR SCRATCH PREFIX CONFIGURED_PREFIX BINDIR PRIVATE_DIR PROGRAMS FONT_SOURCE REFERENCE_CLI SAMPLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not given")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/runpath.cmake)
string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
if(PREFIX STREQUAL "scratch")
  set(PREFIX "${SCRATCH}/prefix")
endif()
if(DESTDIR)
  set(stage "${SCRATCH}/stage")
else()
  set(stage "")
endif()
set(root "${stage}${PREFIX}")

# Written just before the install: anything whose status changed after it
# was written by the install.
set(marker "${SCRATCH}/install-started")
file(TOUCH "${marker}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${stage}"
                        ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_VARIABLE install_log ERROR_VARIABLE install_errors RESULT_VARIABLE status)
file(WRITE "${SCRATCH}/install.log" "${install_log}${install_errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} (DESTDIR '${stage}') failed:\n"
                      "${install_log}${install_errors}")
endif()

# The links the install makes, relative to the prefix | the file each stands
# for on the running system | where that file is here: "stage" when this
# install placed it, "system" when a package of the system did.
set(links "${PRIVATE_DIR}/fonts/NotoSansCJK-Regular.ttc|${FONT_SOURCE}|system")
foreach(program IN LISTS PROGRAMS)
  list(APPEND links "${BINDIR}/tallyslip-${program}|${PREFIX}/${PRIVATE_DIR}/${program}|stage")
endforeach()
if(ROOT_CA_SOURCE)
  list(APPEND links "${PRIVATE_DIR}/amazonrootca1.pem|${ROOT_CA_SOURCE}|system")
endif()

# ---- Nothing outside DESTDIR/PREFIX -----------------------------------------
set(outside "")
# What the install says it wrote.
string(REGEX MATCHALL "-- (Installing|Up-to-date|Installing link): [^\n]*" reported "${install_log}")
foreach(line IN LISTS reported)
  string(REGEX REPLACE "^-- [^:]*: " "" path "${line}")
  string(REGEX REPLACE " -> .*$" "" path "${path}")
  cmake_path(IS_PREFIX root "${path}" NORMALIZE inside)
  if(NOT inside)
    list(APPEND outside "${path} (reported)")
  endif()
endforeach()
# What is in the scratch folder besides the install and this script's files.
file(GLOB_RECURSE scratch_entries LIST_DIRECTORIES true "${SCRATCH}/*")
foreach(path IN LISTS scratch_entries)
  cmake_path(IS_PREFIX root "${path}" NORMALIZE inside)
  cmake_path(IS_PREFIX path "${root}" NORMALIZE holds_root)
  if(NOT inside AND NOT holds_root AND NOT path STREQUAL marker AND NOT path STREQUAL "${SCRATCH}/install.log")
    list(APPEND outside "${path}")
  endif()
endforeach()
# The same names where an install that ignored the prefix or DESTDIR would
# have put them: under the prefix the build was configured with and, when
# staging, under PREFIX of the running system.
file(GLOB_RECURSE installed RELATIVE "${root}" "${root}/*")
foreach(entry IN LISTS links)
  string(REGEX REPLACE "\\|.*" "" link "${entry}")
  list(APPEND installed "${link}")
endforeach()
list(REMOVE_DUPLICATES installed)
set(elsewhere "${CONFIGURED_PREFIX}")
if(DESTDIR)
  list(APPEND elsewhere "${PREFIX}")
endif()
set(candidates "")
foreach(place IN LISTS elsewhere)
  foreach(name IN LISTS installed)
    if(EXISTS "${place}/${name}" OR IS_SYMLINK "${place}/${name}")
      list(APPEND candidates "${place}/${name}")
    endif()
  endforeach()
endforeach()
if(candidates)
  execute_process(COMMAND find ${candidates} -maxdepth 0 -cnewer "${marker}"
                  OUTPUT_VARIABLE changed RESULT_VARIABLE status)
  string(REGEX REPLACE "\n$" "" changed "${changed}")
  string(REPLACE "\n" ";" changed "${changed}")
  list(APPEND outside ${changed})
endif()
if(outside)
  string(REPLACE ";" "\n  " outside "${outside}")
  message(FATAL_ERROR "installing to ${root} wrote outside it:\n  ${outside}")
endif()

# ---- Links, read as the running system reads them ---------------------------
foreach(entry IN LISTS links)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 link)
  list(GET entry 1 want)
  list(GET entry 2 placed_by)
  if(NOT IS_SYMLINK "${root}/${link}")
    message(FATAL_ERROR "${root}/${link} is not a link")
  endif()
  file(READ_SYMLINK "${root}/${link}" target)
  set(resolved "${target}")
  if(NOT IS_ABSOLUTE "${target}")
    get_filename_component(system_dir "${PREFIX}/${link}" DIRECTORY)
    set(resolved "${system_dir}/${target}")
  endif()
  cmake_path(NORMAL_PATH resolved)
  cmake_path(NORMAL_PATH want)
  if(NOT resolved STREQUAL want)
    message(FATAL_ERROR "${root}/${link} -> ${target} leads to ${resolved} on the running system, not to ${want}")
  endif()
  if(placed_by STREQUAL "stage")
    set(want "${stage}${want}")
  endif()
  if(NOT EXISTS "${want}")
    message(FATAL_ERROR "${root}/${link} -> ${target}: there is no ${want}")
  endif()
endforeach()

# ---- Library search paths --------------------------------------------------
foreach(binary IN LISTS PROGRAMS ITEMS libtallyslip.so)
  tallyslip_check_runpath("${root}/${PRIVATE_DIR}/${binary}")
endforeach()

# ---- The installed cli prints the sample export ----------------------------
# Each run in a home of its own whose Settings file points at loopback, with
# a stand-in xdg-open first on PATH so that no save folder is shown.
function(run_cli name program out_var)
  set(home "${SCRATCH}/${name}")
  file(MAKE_DIRECTORY "${home}/home/.config" "${home}/temp" "${home}/temp_path" "${home}/bin" "${home}/receipts")
  file(WRITE "${home}/home/.config/tallyslip.ini"
       "[printer]\nvendor_id = 0x1fc9\nproduct_id = 0x2016\nnetwork_ip = 127.0.0.1:9\n\n"
       "[general]\nlog_file = ${home}/temp/tallyslip.log\n\n[websocket]\nurl = wss://127.0.0.1:9/dev\n")
  file(WRITE "${home}/bin/xdg-open" "#!/bin/sh\nexit 0\n")
  file(CHMOD "${home}/bin/xdg-open" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "HOME=${home}/home" "TEMP=${home}/temp"
                          "TEMP_PATH=${home}/temp_path" "PATH=${home}/bin:$ENV{PATH}" TALLYSLIP_LOOPBACK_ONLY=1
                          "${program}" --image-only --save-to "${home}/receipts" "${SAMPLE}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} --image-only ${SAMPLE} ended with ${status}:\n${out}${err}")
  endif()
  set(${out_var} "${home}/receipts" PARENT_SCOPE)
endfunction()

if(RUN_CLI)
  run_cli(installed "${root}/${BINDIR}/tallyslip-cli" installed_receipts)
  run_cli(build_tree "${REFERENCE_CLI}" reference_receipts)
  file(GLOB reference RELATIVE "${reference_receipts}" "${reference_receipts}/*.png")
  file(GLOB made RELATIVE "${installed_receipts}" "${installed_receipts}/*.png")
  list(SORT reference)
  list(SORT made)
  list(LENGTH reference count)
  if(count EQUAL 0)
    message(FATAL_ERROR "the build tree's cli made no receipt of ${SAMPLE}, so there is nothing to compare")
  endif()
  if(NOT made STREQUAL reference)
    message(FATAL_ERROR "the installed cli made [${made}], the build tree's [${reference}]")
  endif()
  foreach(name IN LISTS reference)
    execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/same_png_data.py
                            "${installed_receipts}/${name}" "${reference_receipts}/${name}"
                    RESULT_VARIABLE differs)
    if(NOT differs EQUAL 0)
      message(FATAL_ERROR "receipt ${name} of the installed cli differs from the build tree's")
    endif()
  endforeach()
  message(STATUS "the installed cli made the same ${count} receipts as the build tree's")
endif()

file(REMOVE_RECURSE "${SCRATCH}")
message(STATUS "installed to ${root}: nothing outside it, links and library search paths right")
