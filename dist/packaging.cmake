# Installed layout and the Debian package.
#
#   /usr/lib/tallyslip/       cli, gui, virtual-printer and libtallyslip.so,
#                             with links to the receipt font (fonts/) and the
#                             relay's root CA that Debian's packages provide:
#                             the programs find both beside themselves, as in
#                             the build tree.
#   /usr/bin/tallyslip-*      links to those programs; the version and usage
#                             lines show the name they were started under.
#   /usr/share/...            desktop entry, icon, MIME type, man pages, docs.
#   /usr/lib/udev/rules.d/    USB receipt printers for the lp group.
include(GNUInstallDirs)

set(TALLYSLIP_PRIVATE_DIR "${CMAKE_INSTALL_LIBDIR}/tallyslip")
set(private_dir_abs "${CMAKE_INSTALL_PREFIX}/${TALLYSLIP_PRIVATE_DIR}")

set(installed_programs cli virtual-printer)
if(TALLYSLIP_BUILD_GUI)
  list(APPEND installed_programs gui)
endif()
set_target_properties(${installed_programs} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS tallyslip LIBRARY DESTINATION ${TALLYSLIP_PRIVATE_DIR} NAMELINK_SKIP)
install(TARGETS ${installed_programs} RUNTIME DESTINATION ${TALLYSLIP_PRIVATE_DIR})

# Links made at install time, so that DESTDIR staging and the package both
# carry them. `target` is a path of the running system, written relative to
# the link's folder.
function(tallyslip_install_link target link)
  get_filename_component(link_dir "${link}" DIRECTORY)
  if(IS_ABSOLUTE "${target}")
    file(RELATIVE_PATH target "${link_dir}" "${target}")
  endif()
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}${link_dir}\")
    file(CREATE_LINK \"${target}\" \"\$ENV{DESTDIR}${link}\" SYMBOLIC)
    message(STATUS \"Installing link: \$ENV{DESTDIR}${link} -> ${target}\")")
endfunction()

tallyslip_install_link("${TALLYSLIP_FONT_SOURCE}" "${private_dir_abs}/fonts/NotoSansCJK-Regular.ttc")
tallyslip_install_link("${private_dir_abs}/cli" "${CMAKE_INSTALL_PREFIX}/bin/tallyslip-cli")
tallyslip_install_link("${private_dir_abs}/virtual-printer" "${CMAKE_INSTALL_PREFIX}/bin/tallyslip-virtual-printer")
set(man_pages tallyslip-cli tallyslip-virtual-printer)
if(TALLYSLIP_BUILD_GUI)
  tallyslip_install_link("${TALLYSLIP_ROOT_CA_SOURCE}" "${private_dir_abs}/amazonrootca1.pem")
  tallyslip_install_link("${private_dir_abs}/gui" "${CMAKE_INSTALL_PREFIX}/bin/tallyslip-gui")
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
