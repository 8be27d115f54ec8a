# cmake -DINPUT=<file> -DOUTPUT=<file.gz> -P RoomwellGzip.cmake
#
# Compresses as Debian wants documentation compressed: best compression, and no name or time
# stamp in the header, so the same input always gives the same bytes.
foreach(required IN ITEMS INPUT OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "RoomwellGzip.cmake: -D${required}=... is required")
  endif()
endforeach()
find_program(ROOMWELL_GZIP gzip REQUIRED)
execute_process(COMMAND "${ROOMWELL_GZIP}" -9 -n -c
                INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "gzip failed on ${INPUT}: ${status}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
