# Turns every file under a directory into a byte array of a generated source,
# looked up by its relative path (support/resources.h).
function(kestal_embed_resources dir out)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(deps)
  foreach(f ${files})
    list(APPEND deps ${dir}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_script.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/embed_script.cmake
    COMMENT "Embedding resources")
endfunction()
