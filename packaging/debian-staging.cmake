# Run by cpack on its staging tree before the packages are made, to finish what Debian's
# own packaging tools would, in each package's tree: manual pages and the changelog
# compressed with gzip -9n (no name, no time stamp, so the bytes repeat), and the
# compiler's .comment section taken out of the already stripped programs and libraries.
# A package's changelog comes from CPACK_GAUGE_CHANGELOG_<COMPONENT> and goes beside its
# copyright.
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  string(TOUPPER "${component}" name)
  file(GLOB copyright "${root}/share/doc/*/copyright")
  if(NOT copyright)
    message(FATAL_ERROR "the ${component} package has no copyright file")
  endif()
  get_filename_component(docdir "${copyright}" DIRECTORY)
  file(COPY_FILE "${CPACK_GAUGE_CHANGELOG_${name}}" "${docdir}/changelog")
  file(GLOB pages "${root}/share/man/man*/*.[1-9]")
  foreach(file IN LISTS pages ITEMS "${docdir}/changelog")
    if(IS_SYMLINK "${file}")
      # A page that is another's name: the link follows its page to the compressed file.
      file(READ_SYMLINK "${file}" target)
      file(REMOVE "${file}")
      file(CREATE_LINK "${target}.gz" "${file}.gz" SYMBOLIC)
      continue()
    endif()
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  endforeach()

  file(GLOB programs "${root}/bin/*")
  file(GLOB_RECURSE libraries "${root}/lib/*.so.*")
  foreach(file IN LISTS programs libraries)
    if(IS_SYMLINK "${file}")
      continue()
    endif()
    execute_process(COMMAND "${CPACK_GAUGE_OBJCOPY}" --remove-section=.comment "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "objcopy ${file} failed")
    endif()
  endforeach()
endforeach()
