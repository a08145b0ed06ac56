# Run by CPack after it made the package (CPACK_POST_BUILD_SCRIPTS): adds the
# Built-Using field, which CPack cannot write, and builds the package again
# with dpkg-deb, whose file times SOURCE_DATE_EPOCH clamps as CPack's are.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  # CPack writes the fields in alphabetical order: the new one goes before Depends.
  string(FIND "${control}" "\nDepends:" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${deb}: no Depends in its control file")
  endif()
  string(SUBSTRING "${control}" 0 ${at} head)
  string(SUBSTRING "${control}" ${at} -1 tail)
  file(WRITE "${tree}/DEBIAN/control" "${head}\nBuilt-Using: ${TENVAR_BUILT_USING}${tail}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
