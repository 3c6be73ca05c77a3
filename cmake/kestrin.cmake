# kestrin_library(NAME [PUBLIC deps...] [PRIVATE deps...]): a static library from
# every .cc file in the calling folder. A dependency is PUBLIC only when one of
# the folder's headers includes it.
function(kestrin_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(kestrin_${name} STATIC ${sources})
  target_include_directories(kestrin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrin_${name} ${ARGN})
endfunction()
