# The PIN token shared by the call credential and LAN discovery. Included from more than one
# subsystem, so it is defined once whoever includes it first.
if(NOT TARGET zelko_pin_token)
  add_library(zelko_pin_token STATIC ${CMAKE_CURRENT_LIST_DIR}/pin_token.cpp)
  target_link_libraries(zelko_pin_token PUBLIC zelko_common)
  zelko_warnings(zelko_pin_token)
endif()
