# Back ends present in the library: their cmake files set these when the
# source defining their init hook is listed.
if(UBEX_HAVE_UDP_BACKEND)
  target_compile_definitions(ubex PRIVATE UBEX_HAVE_UDP_BACKEND=1)
endif()
if(UBEX_HAVE_WS_BACKEND)
  target_compile_definitions(ubex PRIVATE UBEX_HAVE_WS_BACKEND=1)
endif()
