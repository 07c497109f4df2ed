# Read by cpack after its configuration, before each package is made.
# Each package's description starts with its own summary line: none is put before it.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
# GAUGE_PACKAGES (components, given with -D and separated by commas) narrows the packages
# made to those.
if(GAUGE_PACKAGES)
  string(REPLACE "," ";" CPACK_COMPONENTS_ALL "${GAUGE_PACKAGES}")
endif()
