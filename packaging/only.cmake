# Read by cpack after its configuration, before each package is made.
# Each package's description starts with its own summary line: none is put before it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
# GAUGE_PACKAGES (a list of components, given with -D) narrows the packages made to those.
if(GAUGE_PACKAGES)
  set(CPACK_COMPONENTS_ALL ${GAUGE_PACKAGES})
endif()
