# SPDX-License-Identifier: MIT
# Regenerates the grid from the model and compares it with the committed file.
execute_process(COMMAND ${PYTHON} -B grid.py WORKING_DIRECTORY ${DIR} OUTPUT_FILE ${OUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "grid.py failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${DIR}/grid.txt RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the model's grid differs from ${DIR}/grid.txt")
endif()
