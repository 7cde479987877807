# The library for other programs, included from common/CMakeLists.txt once `halvorine` has all its
# sources: a shared library made of the static library's objects (compiled once, position
# independent), and the install rules for both, the public headers, a pkg-config file and a CMake
# package (find_package(halvorine) gives halvorine::halvorine, shared, and
# halvorine::halvorine_static).
#
# Install components: `runtime` (the shared library) and `development` (the rest); the tool's
# files are the `tool` component (see the top-level CMakeLists.txt).
include(GNUInstallDirs)

set_target_properties(halvorine PROPERTIES POSITION_INDEPENDENT_CODE ON EXPORT_NAME halvorine_static)

# A shared library needs a source of its own; everything else is the static library, whole.
set(_hv_shared_source ${CMAKE_CURRENT_BINARY_DIR}/halvorine_shared.cpp)
file(CONFIGURE OUTPUT ${_hv_shared_source}
     CONTENT "// The shared library holds the objects of the static one; nothing of its own.\n")
add_library(halvorine_shared SHARED ${_hv_shared_source})
target_link_libraries(halvorine_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,halvorine>"
                                       PUBLIC Threads::Threads)
target_link_options(halvorine_shared PRIVATE "LINKER:--no-undefined")
target_include_directories(halvorine_shared INTERFACE $<BUILD_INTERFACE:${HV_HEADER_ROOT}>)
set_target_properties(halvorine_shared PROPERTIES
  OUTPUT_NAME halvorine
  EXPORT_NAME halvorine
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

set(HV_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/halvorine)
set(HV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/halvorine)
target_include_directories(halvorine INTERFACE $<INSTALL_INTERFACE:${HV_INSTALL_INCLUDEDIR}>)
target_include_directories(halvorine_shared INTERFACE $<INSTALL_INTERFACE:${HV_INSTALL_INCLUDEDIR}>)

install(TARGETS halvorine_shared EXPORT halvorineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS halvorine_shared EXPORT halvorineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
install(TARGETS halvorine EXPORT halvorineTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The public headers keep their folders: programs include "api/Module.h" with
# -I<prefix>/include/halvorine.
get_property(_hv_public_headers GLOBAL PROPERTY HV_HEADER_SET_halvorine)
foreach(header IN LISTS _hv_public_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/${header}
          DESTINATION ${HV_INSTALL_INCLUDEDIR}/${folder} COMPONENT development)
endforeach()

include(CMakePackageConfigHelpers)
install(EXPORT halvorineTargets NAMESPACE halvorine:: DESTINATION ${HV_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/halvorineConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/halvorineConfig.cmake INSTALL_DESTINATION ${HV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/halvorineConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/halvorineConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/halvorineConfigVersion.cmake
        DESTINATION ${HV_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the file's own place, so the installed tree may move (a
# temporary prefix, a package unpacked elsewhere).
file(RELATIVE_PATH HV_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
file(RELATIVE_PATH HV_PC_INCLUDEDIR /prefix /prefix/${HV_INSTALL_INCLUDEDIR})
file(RELATIVE_PATH HV_PC_LIBDIR /prefix /prefix/${CMAKE_INSTALL_LIBDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/halvorine.pc.in ${CMAKE_CURRENT_BINARY_DIR}/halvorine.pc
               @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/halvorine.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
