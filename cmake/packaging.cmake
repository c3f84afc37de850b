# What `cmake --install` puts where, and the packages CPack makes of it:
# a .deb and a .tar.gz on Linux, a .zip on Windows. Two builds of one commit
# give the same packages byte for byte (see SOURCE_DATE_EPOCH below).

include(GNUInstallDirs)

set(RESTOCK_PACKAGE_CONTACT "The restock developers <restock@restock.invalid>" CACHE STRING
  "Maintainer of the packages, as Name <address>; the default address is a placeholder")

# Where the install puts files, below the prefix.
if(WIN32)
  set(restock_install_dirs .)
else()
  set(restock_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR})
endif()

# What an install put where is noted in the build folder for the uninstall
# target, in files of the project's own: CMake's install_manifest.txt is
# rewritten by every install, and cpack makes one of its own into a staging
# tree below the build folder, _CPack_Packages, which the uninstall must not
# take for the user's install. An install into that tree notes nothing.
#
# Before anything is put in place, the install notes which of those folders
# (and of the folders above them) it is about to create, so that the
# uninstall target can remove them again once they are empty, and no folder
# that was there before. The list is added to by each install; folders that
# have gone meanwhile drop out.
set(restock_created_folders ${CMAKE_BINARY_DIR}/install_folders.txt)
# After everything is put in place, the files it put there.
set(restock_installed_files ${CMAKE_BINARY_DIR}/installed_files.txt)
install(CODE "set(restock_record \"${restock_created_folders}\")
set(restock_file_record \"${restock_installed_files}\")
set(restock_dirs \"${restock_install_dirs}\")")
install(CODE [[
  # (Code here is part of the install script itself: it may not return.)
  set(restock_staged FALSE)
  if("$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/" MATCHES "/_CPack_Packages/")
    set(restock_staged TRUE)
  endif()
  if(NOT restock_staged)
    set(created)
    if(EXISTS "${restock_record}")
      file(STRINGS "${restock_record}" noted)
      foreach(folder IN LISTS noted)
        if(IS_DIRECTORY "${folder}")
          list(APPEND created "${folder}")
        endif()
      endforeach()
    endif()
    foreach(dir IN LISTS restock_dirs)
      if(IS_ABSOLUTE "${dir}")
        set(folder "$ENV{DESTDIR}${dir}")
      else()
        set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
      endif()
      get_filename_component(folder "${folder}" ABSOLUTE)
      while(NOT EXISTS "${folder}")
        list(APPEND created "${folder}")
        get_filename_component(above "${folder}" DIRECTORY)
        if(above STREQUAL folder)
          break()
        endif()
        set(folder "${above}")
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES created)
    string(REPLACE ";" "\n" lines "${created}")
    file(WRITE "${restock_record}" "${lines}\n")
  endif()
]])

if(WIN32)
  # A Windows user unpacks the zip and finds the program beside its guide.
  install(TARGETS restock RUNTIME DESTINATION .)
else()
  install(TARGETS restock RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(WIN32)
  # Beside restock.exe: the licence and the user guide, both plain text with
  # CR LF line ends. The guide is its own frame, docs/guide.roff, around the
  # sections it shares with the man page, taken from there.
  set(guide ${CMAKE_BINARY_DIR}/restock.txt)
  set(licence ${CMAKE_BINARY_DIR}/LICENSE.txt)
  add_custom_command(OUTPUT ${guide}
    COMMAND ${CMAKE_COMMAND} -DMAN_PAGE=${PROJECT_SOURCE_DIR}/docs/restock.1
            -DFRAME=${PROJECT_SOURCE_DIR}/docs/guide.roff -DVERSION=${PROJECT_VERSION} -DGUIDE=${guide}
            -P ${PROJECT_SOURCE_DIR}/cmake/user-guide.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/restock.1 ${PROJECT_SOURCE_DIR}/docs/guide.roff
            ${PROJECT_SOURCE_DIR}/cmake/user-guide.cmake
    COMMENT "Writing the user guide restock.txt")
  add_custom_command(OUTPUT ${licence}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${licence}
            -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
  add_custom_target(windows_docs ALL DEPENDS ${guide} ${licence})
  install(FILES ${guide} ${licence} DESTINATION .)
else()
  # Debian wants the man page and the changelog compressed at the highest
  # level, without a name or a time in the gzip header.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(man_page ${CMAKE_BINARY_DIR}/restock.1.gz)
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/docs/restock.1 > ${man_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/restock.1)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/docs/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog)
  add_custom_target(compressed_docs ALL DEPENDS ${man_page} ${changelog})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The copyright file holds the licence in Debian's machine-readable form.
  install(FILES docs/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The last of the install's steps: every file above is in place by now.
install(CODE [[
  if(NOT restock_staged)
    string(REPLACE ";" "\n" lines "${CMAKE_INSTALL_MANIFEST_FILES}")
    file(WRITE "${restock_file_record}" "${lines}\n")
  endif()
]])

set(CPACK_PACKAGE_NAME restock)
set(CPACK_PACKAGE_VENDOR "The restock developers")
set(CPACK_PACKAGE_CONTACT "${RESTOCK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rebuilds stock.dbf from its three pieces")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # CPack puts the summary above this as the first line.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "restock joins stocka.dbf, stockb.dbf and stockc.dbf, found in the current\n"
    "folder, byte for byte into stock.dbf (rewritten in place, keeping its\n"
    "owner, mode and links, if it is there), shows its progress, and\n"
    "deletes the pieces only after a complete run whose result is on stable\n"
    "storage. It refuses to run rather than risk a piece: when stock.dbf is a\n"
    "piece under another name, is read-only, or is held by another run.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
endif()

# `cmake --install` has its way back: the uninstall target removes the files
# the last install listed in installed_files.txt, then the folders that held
# them which an install created, once they are empty.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${restock_installed_files}
          -DCREATED_FOLDERS=${restock_created_folders}
          -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing what the last install put in place")

# Archive members take their times from SOURCE_DATE_EPOCH, as Debian's own
# tools set it: when it is not set, the date of the newest entry of
# docs/changelog, so that any two builds of one source tree, a git checkout
# or an exported one, give the same packages.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(RESTOCK_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  include(${PROJECT_SOURCE_DIR}/cmake/changelog-date.cmake)
  changelog_date(${PROJECT_SOURCE_DIR}/docs/changelog RESTOCK_SOURCE_DATE_EPOCH)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack-settings.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT \"${RESTOCK_SOURCE_DATE_EPOCH}\" STREQUAL \"\")\n"
  "  set(ENV{SOURCE_DATE_EPOCH} \"${RESTOCK_SOURCE_DATE_EPOCH}\")\n"
  "endif()\n")
include(CPack)
