# Helpers of the build-time scripts that embed files in the binaries (src/server/embed_document.cmake,
# src/console/embed_assets.cmake).

# Sets out_var to the bytes of `path` as a C++ initializer list, sixteen bytes per line.
function(roomwell_bytes_initializer path out_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "${path} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

# Writes `text` to `path` only when it differs, so unchanged inputs do not recompile.
function(roomwell_write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
