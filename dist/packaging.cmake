# Installed layout and the Debian package.
#
#   /usr/lib/<arch>/tallyslip/ cli, gui, virtual-printer and libtallyslip.so,
#                             with links to the receipt font (fonts/) and the
#                             relay's root CA that Debian's packages provide:
#                             the programs find both beside themselves, as in
#                             the build tree.
#   /usr/bin/tallyslip-*      links to those programs; the version and usage
#                             lines show the name they were started under.
#   /usr/share/...            desktop entry, icon, MIME type, man pages, docs,
#                             lintian overrides.
#   /usr/lib/udev/rules.d/    USB receipt printers for the lp group.
include(GNUInstallDirs)

set(TALLYSLIP_PRIVATE_DIR "${CMAKE_INSTALL_LIBDIR}/tallyslip")

set(installed_programs cli virtual-printer)
if(TALLYSLIP_BUILD_GUI)
  list(APPEND installed_programs gui)
endif()
# One RUNPATH for the build tree and the installed programs: $ORIGIN/../tallyslip
# is <build>/tallyslip from <build>/cli, gui and tools, and the private folder
# itself once the programs sit in it. Had the two differed, CMake would link
# the build tree's programs with a RUNPATH padded for rewriting at install,
# ending in an empty element, which the loader reads as the current folder.
set(program_runpath "$ORIGIN/../tallyslip")
get_target_property(core_dir tallyslip LIBRARY_OUTPUT_DIRECTORY)
get_filename_component(private_name "${TALLYSLIP_PRIVATE_DIR}" NAME)
foreach(program IN LISTS installed_programs)
  get_target_property(program_dir ${program} BINARY_DIR)
  get_filename_component(program_parent "${program_dir}" DIRECTORY)
  if(NOT core_dir STREQUAL "${program_parent}/${private_name}")
    message(FATAL_ERROR "${program} is built in ${program_dir} and the core library in ${core_dir}: "
                        "the RUNPATH ${program_runpath} finds the library from there only in a sibling folder "
                        "named ${private_name}")
  endif()
endforeach()
set_target_properties(${installed_programs} PROPERTIES
  INSTALL_RPATH "${program_runpath}"
  BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS tallyslip LIBRARY DESTINATION ${TALLYSLIP_PRIVATE_DIR} NAMELINK_SKIP)
install(TARGETS ${installed_programs} RUNTIME DESTINATION ${TALLYSLIP_PRIVATE_DIR})

# Links made at install time, under the prefix given then (`cmake --install
# --prefix`, CPack's) and below DESTDIR. LINK is relative to the prefix;
# TARGET is either relative to the prefix (a file this install places) or an
# absolute path of the running system (a file another package provides). A
# target within the prefix is linked relatively, so the tree works where it
# is installed and, staged below DESTDIR, where it will be; one outside it
# stays absolute, since the system's file does not move with the prefix.
install(CODE [[
  function(tallyslip_make_link target link)
    get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    set(link "${prefix}/${link}")
    if(NOT IS_ABSOLUTE "${target}")
      set(target "${prefix}/${target}")
    endif()
    get_filename_component(link_dir "${link}" DIRECTORY)
    cmake_path(IS_PREFIX prefix "${target}" NORMALIZE within_prefix)
    if(within_prefix)
      file(RELATIVE_PATH target "${link_dir}" "${target}")
    endif()
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${link_dir}")
    file(CREATE_LINK "${target}" "$ENV{DESTDIR}${link}" SYMBOLIC)
    message(STATUS "Installing link: $ENV{DESTDIR}${link} -> ${target}")
  endfunction()
]])
function(tallyslip_install_link target link)
  install(CODE "tallyslip_make_link(\"${target}\" \"${link}\")")
endfunction()

tallyslip_install_link("${TALLYSLIP_FONT_SOURCE}" "${TALLYSLIP_PRIVATE_DIR}/fonts/NotoSansCJK-Regular.ttc")
tallyslip_install_link("${TALLYSLIP_PRIVATE_DIR}/cli" "${CMAKE_INSTALL_BINDIR}/tallyslip-cli")
tallyslip_install_link("${TALLYSLIP_PRIVATE_DIR}/virtual-printer" "${CMAKE_INSTALL_BINDIR}/tallyslip-virtual-printer")
set(man_pages tallyslip-cli tallyslip-virtual-printer)
if(TALLYSLIP_BUILD_GUI)
  tallyslip_install_link("${TALLYSLIP_ROOT_CA_SOURCE}" "${TALLYSLIP_PRIVATE_DIR}/amazonrootca1.pem")
  tallyslip_install_link("${TALLYSLIP_PRIVATE_DIR}/gui" "${CMAKE_INSTALL_BINDIR}/tallyslip-gui")
  list(APPEND man_pages tallyslip-gui)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/tallyslip-gui.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/tallyslip.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/tallyslip-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME tallyslip.xml)
endif()

# Man pages, with the version filled in and compressed as Debian keeps them.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(page IN LISTS man_pages)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${page}.1 ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1 > ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
  list(APPEND man_gz ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-tallyslip-usb-printer.rules DESTINATION lib/udev/rules.d)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tallyslip)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tallyslip)

# The Debian package: scripts/build-deb.sh.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyslip)
set(CPACK_PACKAGE_VENDOR "The TallySlip developers")
set(CPACK_PACKAGE_CONTACT "TallySlip developers <dev@tallyslip.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shop orders to ESC/POS receipt printers")
set(CPACK_PACKAGE_DESCRIPTION "TallySlip turns a shop's orders into receipts on ESC/POS thermal printers.
It prints the orders of an export file from the command line (tallyslip-cli),
or previews, browses and prints them in a desktop program (tallyslip-gui)
that also prints every order the shop receives live. Printers are reached over
the network or USB; a virtual printer writes pages as PNG files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tallyslip.example/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_CURRENT_BINARY_DIR}/tallyslip")
# The libraries (FreeType, HarfBuzz, FriBidi, fontconfig, ...) come from
# shlibdeps; the fonts that text falls back to are recommended, since
# receipts print without them, only with boxes for what they would draw.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-core, fonts-symbola, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
