# Read by cpack when it packs: the package description ends with the list of formats the
# build wrote from the format table.
include(${CPACK_KORVELLO_FORMATS})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_KORVELLO_DESCRIPTION}\n\n${KORVELLO_CLEANS_PARAGRAPH}")
