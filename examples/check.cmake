cmake_minimum_required(VERSION 3.25)
# Installs the project under a scratch prefix, compiles each installed header on its own, then
# builds the examples against that prefix alone, once through pkg-config and once through
# find_package(Tessary), and runs them on a sample picture.
# -DBUILD=<build folder> -DWORK=<scratch folder> -DSOURCE=<examples folder> -DPICTURE=<400x300 PNG>
# -DCXX=<C++ compiler> -DGENERATOR=<CMake generator>
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

# The shared library, named by its SONAME; the unversioned name only for the linker.
foreach(f lib/libtessary.so lib/libtessary.so.0 lib/pkgconfig/tessary.pc
          lib/cmake/Tessary/TessaryConfig.cmake lib/cmake/Tessary/TessaryConfigVersion.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND readelf -d ${prefix}/lib/libtessary.so OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library soname: \\[libtessary\\.so\\.0\\]")
  message(FATAL_ERROR "libtessary without the SONAME libtessary.so.0:\n${dynamic}")
endif()

# Each public header compiles alone, with nothing but the installed tree on the include path.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include/tessary ${prefix}/include/tessary/*)
if(NOT "imaging/c32bppDIB.h" IN_LIST headers)
  message(FATAL_ERROR "the container's header is not installed: ${headers}")
endif()
foreach(header ${headers})
  string(MAKE_C_IDENTIFIER ${header} unit)
  file(WRITE ${WORK}/headers/${unit}.cpp "#include <${header}>\n")
  execute_process(COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror -fsyntax-only
                          -I${prefix}/include/tessary ${WORK}/headers/${unit}.cpp
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${header} does not compile on its own:\n${errors}")
  endif()
endforeach()

# Exactly the container's header and what it includes: nothing private rides along.
execute_process(COMMAND ${CXX} -std=c++20 -MM -I${prefix}/include/tessary ${WORK}/headers/imaging_c32bppDIB_h.cpp
                OUTPUT_VARIABLE deps COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "${prefix}/include/tessary/[^ \t\n\\]+" deps "${deps}")
list(TRANSFORM deps REPLACE "^${prefix}/include/tessary/" "")
list(SORT deps)
list(SORT headers)
if(NOT deps STREQUAL headers)
  message(FATAL_ERROR "installed headers: ${headers}\nthe container's header includes: ${deps}")
endif()

# Through pkg-config.
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
                        pkg-config --cflags --libs tessary
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK}/pkg-config)
foreach(example picture_info shrink_to_png)
  execute_process(COMMAND ${CXX} -std=c++20 -Wall -Wextra -Werror ${SOURCE}/${example}.cpp ${flags}
                          -o ${WORK}/pkg-config/${example}
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${example} does not build with pkg-config (${flags}):\n${errors}")
  endif()
endforeach()

# Through find_package(Tessary).
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake -G ${GENERATOR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(status EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the examples do not build with find_package(Tessary):\n${out}")
endif()

function(run exit expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL exit OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${ARGN}: exit ${status}, printed '${out}' '${err}', expected ${exit} '${expected}'")
  endif()
endfunction()
foreach(way pkg-config cmake)
  set(bin ${WORK}/${way})
  run(0 "^400 x 300 PNG" ${bin}/picture_info ${PICTURE})
  run(0 "^100 x 75\n$" ${bin}/shrink_to_png ${PICTURE} 100 ${WORK}/${way}-small.png)
  run(0 "^100 x 75 PNG" ${bin}/picture_info ${WORK}/${way}-small.png)
  # A file that is no picture: a message and exit status 1, not a crash.
  run(1 "^$" ${bin}/picture_info ${SOURCE}/CMakeLists.txt)
endforeach()
file(REMOVE_RECURSE ${WORK})
