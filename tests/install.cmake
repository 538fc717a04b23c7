# The installed layout (dist/packaging.cmake): installs that follow the
# prefix and DESTDIR given at install time, and programs that never load a
# library from the folder they are started in, built or installed.
set(runpath_binaries cli virtual-printer tallyslip)
set(install_programs cli virtual-printer)
set(install_root_ca "")
if(TALLYSLIP_BUILD_GUI)
  list(APPEND runpath_binaries gui)
  list(APPEND install_programs gui)
  set(install_root_ca "-DROOT_CA_SOURCE=${TALLYSLIP_ROOT_CA_SOURCE}")
endif()

foreach(target IN LISTS runpath_binaries)
  add_test(NAME Runpath.build.${target}
           COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -P ${CMAKE_CURRENT_SOURCE_DIR}/support/runpath.cmake)
endforeach()

# name | below DESTDIR | prefix ("scratch": a folder of the test's own) | runs the installed cli
# With the prefix /usr the font link is relative, for the running system's
# /usr: it is read, not followed, since the staging folder has no fonts.
set(install_cases
  "Prefix|OFF|scratch|ON"
  "DestDir|ON|/opt/tallyslip|ON"
  "DestDirUsr|ON|/usr|OFF")
string(REPLACE ";" "," install_program_names "${install_programs}")
foreach(entry IN LISTS install_cases)
  string(REPLACE "|" ";" case "${entry}")
  list(GET case 0 name)
  list(GET case 1 destdir)
  list(GET case 2 prefix)
  list(GET case 3 run_cli)
  add_test(NAME Install.${name}
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/install/${name}
                   -DPREFIX=${prefix} -DDESTDIR=${destdir} -DRUN_CLI=${run_cli}
                   -DCONFIGURED_PREFIX=${CMAKE_INSTALL_PREFIX} -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DPRIVATE_DIR=${TALLYSLIP_PRIVATE_DIR} -DPROGRAMS=${install_program_names}
                   -DFONT_SOURCE=${TALLYSLIP_FONT_SOURCE} ${install_root_ca}
                   -DREFERENCE_CLI=$<TARGET_FILE:cli> -DSAMPLE=${CMAKE_CURRENT_SOURCE_DIR}/data/sample/sample.vendora
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/support/install_tree.cmake)
  # Each install also writes the build tree's install_manifest.txt.
  set_tests_properties(Install.${name} PROPERTIES
    RESOURCE_LOCK tallyslip_install ENVIRONMENT TALLYSLIP_LOOPBACK_ONLY=1 TIMEOUT 300)
endforeach()
