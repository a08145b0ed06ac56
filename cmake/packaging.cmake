# What `cmake --install` puts where, and the Debian package CPack makes of it
# (`cmake --build build --target package`, or scripts/package). The
# application and its companions share one private folder, where it finds them
# beside its own executable; bin/ holds a link to it. Tests, benchmarks and
# fixtures have no install rules, so none of them is installed.

include(GNUInstallDirs)
# Folders 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TENVAR_INSTALL_APP_DIR "lib/tenvar-vpn")
set(TENVAR_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/tenvar-vpn")
set(_pkg "${PROJECT_SOURCE_DIR}/packaging")
set(_out "${CMAKE_BINARY_DIR}/packaging")
# GTK takes the window's class from the program's name, first letter capital.
set(TENVAR_WINDOW_CLASS "Tenvar-vpn")
set(TENVAR_APP_ID "com.tenvar.vpn.windows")

# The package's one time: SOURCE_DATE_EPOCH when the builder sets it, else the
# last commit's. The changelog and the metainfo date from it and every file
# in the package carries it, so two packagings of one build are the same bytes.
set(TENVAR_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT TENVAR_SOURCE_DATE_EPOCH)
  execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE TENVAR_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT TENVAR_SOURCE_DATE_EPOCH)
  # Sources without their history: fixed when the build is configured.
  string(TIMESTAMP TENVAR_SOURCE_DATE_EPOCH "%s" UTC)
endif()
# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH.
set(_builders_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${TENVAR_SOURCE_DATE_EPOCH}")
string(TIMESTAMP TENVAR_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TENVAR_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_builders_epoch}")

foreach(file ${TENVAR_APP_ID}.desktop ${TENVAR_APP_ID}.metainfo.xml copyright changelog
             tenvar-vpn.1)
  configure_file("${_pkg}/${file}" "${_out}/${file}" @ONLY)
endforeach()

install(TARGETS tenvar-vpn reg proxy_client kx_engine
  RUNTIME DESTINATION ${TENVAR_INSTALL_APP_DIR})
file(CREATE_LINK "../${TENVAR_INSTALL_APP_DIR}/tenvar-vpn" "${_out}/tenvar-vpn" SYMBOLIC)
install(FILES "${_out}/tenvar-vpn" DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 size)
  list(GET icon 1 source)
  install(FILES "${PROJECT_SOURCE_DIR}/icons/${source}"
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}/apps
    RENAME ${TENVAR_APP_ID}.png)
endforeach()
install(FILES "${_out}/${TENVAR_APP_ID}.desktop"
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
install(FILES "${_out}/${TENVAR_APP_ID}.metainfo.xml"
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)

# Debian wants the changelog and the manual page compressed, without a time stamp.
foreach(file changelog tenvar-vpn.1)
  add_custom_command(OUTPUT "${_out}/${file}.gz"
    COMMAND gzip -9nc "${_out}/${file}" > "${_out}/${file}.gz"
    DEPENDS "${_out}/${file}" VERBATIM)
endforeach()
add_custom_target(tenvar_packaging_docs ALL
  DEPENDS "${_out}/changelog.gz" "${_out}/tenvar-vpn.1.gz")
install(FILES "${_out}/tenvar-vpn.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${_out}/copyright" "${_out}/changelog.gz"
  "${PROJECT_SOURCE_DIR}/licenses/Manrope-OFL-1.1.txt"
  "${PROJECT_SOURCE_DIR}/licenses/JetBrainsMono.txt"
  "${PROJECT_SOURCE_DIR}/licenses/Apache-2.0.txt"
  DESTINATION ${TENVAR_DOC_DIR})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tenvar-vpn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tenvar team")
set(CPACK_PACKAGE_CONTACT "${TENVAR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the Tenvar VPN service")
# CPack indents the lines itself; the summary above is the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Tenvar VPN opens a small window with the service's page and connects this
computer through the service's tunnel servers: in the default mode all of
its IPv4 traffic goes through a tunnel device, in proxy mode only programs
pointed at a local SOCKS5 front do.

The tunnel client holds the capability CAP_NET_ADMIN, so only members of
the group tenvar-vpn may run it.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TENVAR_SITE_ORIGIN}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts make the group, set the capability, and take both
# back; the page draws its icons with the colour emoji font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcap2-bin, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg}/postinst;${_pkg}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Built-Using: the source packages of the archives the companions link
# statically (libcrypto, and GCC's C++ and support runtime), at the versions
# on the build system. CPack has no field for it: a script run after CPack
# adds it to the package's control file.
set(_static_archives "${TENVAR_CRYPTO_ARCHIVE}")
foreach(archive libstdc++.a libgcc.a libgcc_eh.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${archive}
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND _static_archives "${_path}")
endforeach()
set(_sources "")
foreach(archive IN LISTS _static_archives)
  file(REAL_PATH "${archive}" archive)
  execute_process(COMMAND dpkg-query -S "${archive}"
    OUTPUT_VARIABLE _owner OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ":.*" "" _owner "${_owner}")
  execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" "${_owner}"
    OUTPUT_VARIABLE _source OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND _sources "${_source}")
endforeach()
list(REMOVE_DUPLICATES _sources)
list(SORT _sources)
list(JOIN _sources ", " TENVAR_BUILT_USING)

set(CPACK_PROJECT_CONFIG_FILE "${_out}/cpack_project_config.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" CONTENT [[
# CPack gives every file in the package this time.
set(ENV{SOURCE_DATE_EPOCH} "@TENVAR_SOURCE_DATE_EPOCH@")
set(TENVAR_BUILT_USING "@TENVAR_BUILT_USING@")
]] @ONLY)
set(CPACK_POST_BUILD_SCRIPTS "${_pkg}/add_built_using.cmake")
include(CPack)
