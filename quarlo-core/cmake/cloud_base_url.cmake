# The cloud's origin, built into the program: https://<host>[:<port>], with
# no path and no trailing /. A wrong value stops the configuration at once.
#
# Also a script, so its cases are checked without configuring the project:
#   cmake -DQUARLO_CLOUD_BASE_URL=<url> -DOUT=<header> -P cloud_base_url.cmake
function(quarlo_cloud_base_url_check url)
  if(NOT url MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[1-9][0-9]*)?$")
    message(FATAL_ERROR "QUARLO_CLOUD_BASE_URL must be https:// followed by a host name and an "
                        "optional :port, with no path and no trailing /; it is \"${url}\"")
  endif()
endfunction()

# Writes the header that carries the accepted value.
function(quarlo_cloud_base_url_header url out_file)
  set(QUARLO_CLOUD_BASE_URL "${url}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/foundation/cloud_base_url.h.in
                 ${out_file} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quarlo_cloud_base_url_check("${QUARLO_CLOUD_BASE_URL}")
  if(OUT)
    quarlo_cloud_base_url_header("${QUARLO_CLOUD_BASE_URL}" "${OUT}")
  endif()
endif()
