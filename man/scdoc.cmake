# Renders one scdoc source into roff: cmake -DSCDOC=... -DSOURCE=... -DOUTPUT=... -P scdoc.cmake
# The page is written under a temporary name and moved into place, so a failed run leaves no
# half-written page for the next build to take as up to date.
execute_process(
  COMMAND ${SCDOC}
  INPUT_FILE ${SOURCE}
  OUTPUT_FILE ${OUTPUT}.tmp
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "scdoc ${SOURCE}: ${errors}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
