# Compiles every file under assets/ into the program as a resource table.
# Layout: assets/<type>/<identifier>.<ext>; <type> is a custom type name, or one of
# bitmap, icon, cursor for the picture kinds. assets/samples/ is not embedded.
function(tessary_embed_assets target dir)
  file(GLOB_RECURSE files RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*)
  list(FILTER files EXCLUDE REGEX "^samples/")
  list(FILTER files EXCLUDE REGEX "(^|/)README")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
  set(abs)
  foreach(f IN LISTS files)
    list(APPEND abs ${dir}/${f})
  endforeach()
  # A list would be split into separate shell words: pass it joined with commas.
  string(REPLACE ";" "," joined "${files}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} "-DFILES=${joined}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedAssetsRun.cmake
    DEPENDS ${abs} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedAssetsRun.cmake
    COMMENT "Embedding assets"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
