# Run by cpack on its staging tree before the package is made, to finish what Debian's own
# packaging tools would: manual pages and the changelog compressed with gzip -9n (no name,
# no time stamp, so the bytes repeat), and the compiler's .comment section taken out of the
# already stripped programs.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

file(GLOB pages "${root}/${CPACK_GAUGE_MANDIR}/man*/*.[1-9]")
file(COPY_FILE "${CPACK_GAUGE_CHANGELOG}" "${root}/${CPACK_GAUGE_DOCDIR}/changelog")
foreach(file IN LISTS pages ITEMS "${root}/${CPACK_GAUGE_DOCDIR}/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()

file(GLOB programs "${root}/${CPACK_GAUGE_BINDIR}/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_GAUGE_OBJCOPY}" --remove-section=.comment "${program}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objcopy ${program} failed")
  endif()
endforeach()
