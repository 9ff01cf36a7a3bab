# Installs the build under a fresh prefix and checks that everything a desktop needs is there.
# -DBUILD=<build folder> -DPREFIX=<empty folder>
file(REMOVE_RECURSE ${PREFIX})
# Under a prefix of its own the gdk-pixbuf loader gets a loader cache beside it.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(f bin/tessary bin/tessary-tool bin/tessary-thumbnailer lib/tessary/libtessary-imaging.so
          share/applications/tessary.desktop share/icons/hicolor/scalable/apps/tessary.svg
          share/icons/hicolor/48x48/apps/tessary.png share/icons/hicolor/256x256/apps/tessary.png
          share/metainfo/org.tessary.Tessary.metainfo.xml share/thumbnailers/tessary.thumbnailer
          share/man/man1/tessary.1.gz share/man/man1/tessary-tool.1.gz
          share/bash-completion/completions/tessary-tool)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# The gdk-pixbuf loader, where the build makes one (not in instrumented builds).
if(EXISTS ${BUILD}/pixbuf-loaders/libpixbufloader-tessary.so)
  file(GLOB loader ${PREFIX}/lib/*/gdk-pixbuf-2.0/*/loaders/libpixbufloader-tessary.so)
  file(GLOB cache ${PREFIX}/lib/*/gdk-pixbuf-2.0/*/loaders.cache)
  if(NOT loader OR NOT cache)
    message(FATAL_ERROR "gdk-pixbuf loader or its cache not installed: '${loader}' '${cache}'")
  endif()
  file(READ ${cache} entries)
  string(FIND "${entries}" "\"${loader}\"" at)
  if(at LESS 0)
    message(FATAL_ERROR "${cache} does not name ${loader}")
  endif()
endif()
file(STRINGS ${PREFIX}/share/applications/tessary.desktop entry)
foreach(line "Exec=tessary %U" "Icon=tessary")
  list(FIND entry "${line}" at)
  if(at LESS 0)
    message(FATAL_ERROR "desktop entry without \"${line}\"")
  endif()
endforeach()
list(FILTER entry INCLUDE REGEX "^MimeType=.*image/jpeg;.*image/png;")
if(NOT entry)
  message(FATAL_ERROR "desktop entry without the picture types")
endif()
file(REMOVE_RECURSE ${PREFIX})
