# Run by cpack on its staging tree before the package is made: Debian ships manual pages
# and the changelog compressed with gzip -9n (no name, no time stamp, so the bytes repeat).
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB pages "${root}/${CPACK_GAUGE_MANDIR}/man*/*.[1-9]")
file(COPY_FILE "${CPACK_GAUGE_CHANGELOG}" "${root}/${CPACK_GAUGE_DOCDIR}/changelog")
foreach(file IN LISTS pages ITEMS "${root}/${CPACK_GAUGE_DOCDIR}/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
