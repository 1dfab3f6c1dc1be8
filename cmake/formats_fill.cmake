# Script mode: writes OUTPUT, the template INPUT with its @VARIABLES@ filled in from FORMATS
# (what korvello-formats wrote from the format table) and from the -D definitions given.
include(${FORMATS})
configure_file(${INPUT} ${OUTPUT} @ONLY)
