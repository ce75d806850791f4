# Run by CPack on its staging tree, before it packs: every file and directory gets the time of
# SOURCE_DATE_EPOCH (scripts/package takes it from the commit), so that two builds of one commit
# make byte-identical payloads whenever and wherever the checkout was made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '$ENV{SOURCE_DATE_EPOCH}'")
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not set the file times of ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
