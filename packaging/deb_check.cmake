# Makes the Debian package with cpack and checks it without installing it on this system: the
# control fields, the file list unpacked into a throwaway root, the loader's folder being one
# gdk-pixbuf's trigger watches, and lintian's verdict where lintian is installed.
# -DBUILD=<build folder> -DWORK=<scratch folder> -DLOADER_DIR=<loader folder under the prefix>
# -DVERSION=<project version> -DCONFIG=<build type, lower case>
# Exit status 77 (skipped) without dpkg-deb.
find_program(DPKG_DEB dpkg-deb)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DPKG_DEB OR NOT DPKG_SHLIBDEPS)
  message("dpkg-deb or dpkg-shlibdeps is not installed")
  cmake_language(EXIT 77)
endif()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/root)
execute_process(COMMAND cpack -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                WORKING_DIRECTORY ${BUILD} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB deb ${WORK}/tessary_*.deb)
if(NOT status EQUAL 0 OR NOT deb)
  message(FATAL_ERROR "cpack failed (${status}):\n${out}")
endif()

# Dependencies come from the binaries' libraries, never a hand-written list.
execute_process(COMMAND ${DPKG_DEB} -f ${deb} Package Version Architecture Depends Maintainer
                OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
foreach(needed "Package: tessary" "Depends: .*libc6" "Depends: .*libgdk-pixbuf-2.0-0" "Depends: .*libpixman-1-0"
               "Depends: .*libgtk-3-0" "Depends: .*libturbojpeg0")
  if(NOT fields MATCHES "${needed}")
    message(FATAL_ERROR "control fields without ${needed}:\n${fields}")
  endif()
endforeach()

# Programs built on libtessary get their dependency on this package from its shlibs entry.
file(MAKE_DIRECTORY ${WORK}/control)
execute_process(COMMAND ${DPKG_DEB} -e ${deb} ${WORK}/control COMMAND_ERROR_IS_FATAL ANY)
file(STRINGS ${WORK}/control/shlibs shlibs)
if(NOT shlibs MATCHES "^libtessary 0 tessary \\(>= ${VERSION}-[0-9]+\\)$")
  message(FATAL_ERROR "shlibs: '${shlibs}'")
endif()

execute_process(COMMAND ${DPKG_DEB} -x ${deb} ${WORK}/root COMMAND_ERROR_IS_FATAL ANY)
set(expected
    usr/bin/tessary usr/bin/tessary-tool usr/bin/tessary-thumbnailer
    usr/lib/tessary/libtessary-imaging.so
    usr/${LOADER_DIR}/libpixbufloader-tessary.so
    usr/share/applications/tessary.desktop
    usr/share/metainfo/org.tessary.Tessary.metainfo.xml
    usr/share/thumbnailers/tessary.thumbnailer
    usr/share/bash-completion/completions/tessary-tool
    usr/share/icons/hicolor/scalable/apps/tessary.svg
    usr/share/man/man1/tessary.1.gz usr/share/man/man1/tessary-tool.1.gz usr/share/man/man1/tessary-thumbnailer.1.gz
    usr/share/doc/tessary/copyright usr/share/doc/tessary/changelog.Debian.gz
    # The imaging library with its public headers, pkg-config file and CMake package.
    usr/lib/libtessary.so usr/lib/libtessary.so.0 usr/lib/libtessary.so.${VERSION}
    usr/lib/pkgconfig/tessary.pc
    usr/lib/cmake/Tessary/TessaryConfig.cmake usr/lib/cmake/Tessary/TessaryConfigVersion.cmake
    usr/lib/cmake/Tessary/TessaryTargets.cmake usr/lib/cmake/Tessary/TessaryTargets-${CONFIG}.cmake
    usr/include/tessary/imaging/c32bppDIB.h usr/include/tessary/imaging/png_value.h
    usr/include/tessary/imaging/colour/colour_description.h usr/include/tessary/base/decode_result.h
    usr/include/tessary/platform/gdi.h usr/include/tessary/platform/picture.h
    usr/include/tessary/platform/resources.h)
foreach(size 16 24 32 48 64 128 256 512)
  list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/tessary.png)
endforeach()
file(GLOB_RECURSE files RELATIVE ${WORK}/root ${WORK}/root/*)
list(SORT files)
list(SORT expected)
if(NOT files STREQUAL expected)
  set(extra ${files})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${files})
  message(FATAL_ERROR "package file list differs\n  missing: ${missing}\n  unexpected: ${extra}")
endif()

# Stripped, and the loader exports gdk-pixbuf's entry points alone.
execute_process(COMMAND nm -D --defined-only ${WORK}/root/usr/${LOADER_DIR}/libpixbufloader-tessary.so
                OUTPUT_VARIABLE exported COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" exported "${exported}")
string(STRIP "${exported}" exported)
string(REPLACE "\n" ";" exported "${exported}")
list(SORT exported)
if(NOT exported STREQUAL "fill_info;fill_vtable")
  message(FATAL_ERROR "the loader exports: ${exported}")
endif()

# The loader cache is rebuilt by gdk-pixbuf's file trigger on the loader's folder.
file(GLOB triggers /var/lib/dpkg/info/libgdk-pixbuf-2.0-0*.triggers)
if(triggers)
  file(STRINGS ${triggers} interests REGEX "^interest")
  list(FIND interests "interest-noawait /usr/${LOADER_DIR}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no gdk-pixbuf trigger watches /usr/${LOADER_DIR} (${interests})")
  endif()
endif()

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --fail-on error --no-tag-display-limit ${deb}
                  RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE report)
  message("lintian:\n${report}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "lintian reports errors")
  endif()
else()
  message("lintian is not installed: not run")
endif()
file(REMOVE_RECURSE ${WORK}/root)
