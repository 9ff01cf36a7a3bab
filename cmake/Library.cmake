# libtessary: the core as a shared library for programs outside the repository, with the
# container's API and the value types it uses as its installed headers, a pkg-config file and a
# CMake package (find_package(Tessary) -> Tessary::tessary). The viewer, the tool and the module
# keep the static core: one build of the sources, no run-time path to manage inside the tree.

# The public headers: c32bppDIB.h and the closure of its project includes, at the paths those
# includes name. Everything else in platform/ and base/ stays private.
set(TESSARY_PUBLIC_HEADERS
    imaging/c32bppDIB.h imaging/png_value.h imaging/colour/colour_description.h
    base/decode_result.h platform/gdi.h platform/picture.h platform/resources.h)

# Not in instrumented builds: a program without the sanitizers' run time could not load it.
if(TESSARY_FUZZ OR TESSARY_SANITIZE)
  return()
endif()
set_property(TARGET tessary_core PROPERTY POSITION_INDEPENDENT_CODE ON)
# Its objects all come from the core; a target needs one source of its own.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/tessary_shared.cpp CONTENT "// Every object comes from tessary_core.\n")
add_library(tessary_shared SHARED ${CMAKE_BINARY_DIR}/tessary_shared.cpp)
# Every object of the core goes in, not only those some symbol of the moment pulls.
target_link_libraries(tessary_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tessary_core>")
target_link_options(tessary_shared PRIVATE "LINKER:--no-undefined")
target_include_directories(tessary_shared INTERFACE $<INSTALL_INTERFACE:include/tessary>)
set_target_properties(tessary_shared PROPERTIES OUTPUT_NAME tessary EXPORT_NAME tessary
                      VERSION ${PROJECT_VERSION} SOVERSION 0)

foreach(header ${TESSARY_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION include/tessary/${dir})
endforeach()
install(TARGETS tessary_shared EXPORT TessaryTargets
        LIBRARY DESTINATION lib NAMELINK_COMPONENT Unspecified)
install(EXPORT TessaryTargets NAMESPACE Tessary:: DESTINATION lib/cmake/Tessary)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/TessaryConfig.cmake.in ${CMAKE_BINARY_DIR}/TessaryConfig.cmake
                              INSTALL_DESTINATION lib/cmake/Tessary)
# Before 1.0 a minor version may break the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TessaryConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TessaryConfig.cmake ${CMAKE_BINARY_DIR}/TessaryConfigVersion.cmake
        DESTINATION lib/cmake/Tessary)

# Requires.private: what a static link would need; the shared library carries its own.
set(TESSARY_PC_REQUIRES_PRIVATE "pixman-1 libturbojpeg libjpeg libffi lcms2 pangocairo")
configure_file(cmake/tessary.pc.in ${CMAKE_BINARY_DIR}/tessary.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tessary.pc DESTINATION lib/pkgconfig)
