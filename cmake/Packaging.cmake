# Debian packages, made with `cpack -G DEB` in the build directory:
#   halvorine-updater  the tool: binary, man page, udev rule (component `tool`)
#   libhalvorine<N>    the shared library (component `runtime`; N is the library's SOVERSION)
#   libhalvorine-dev   headers, static library, the .so link, pkg-config and CMake files
#                      (component `development`)
# Dependencies on system libraries come from dpkg-shlibdeps; the development package names what
# its pkg-config file and the static library need. The first line of each description is its
# synopsis.
set(CPACK_PACKAGE_NAME halvorine)
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_CONTACT "Kestrova Halvorine maintainers <halvorine@kestrova.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL tool runtime development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(_hv_runtime_package libhalvorine${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME halvorine-updater)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
  "Update and maintenance tool for Halvorine modules\n"
  "Updater lists Kestrova Halvorine hub and controller modules on USB, TCP/IP and behind\n"
  "routers, fetches firmware builds from the update server, writes them into modules and\n"
  "recovers modules through their chips' ROM boot loaders. Includes the udev rule that gives\n"
  "the logged-in user access to the modules.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_hv_runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # only the runtime package has a shared library
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Device-access library for Halvorine modules\n"
  "The halvorine library talks to Kestrova Halvorine modules over USB, TCP/IP and serial\n"
  "links: packet framing, the UEI command protocol, discovery and link sharing.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libhalvorine-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${_hv_runtime_package} (= ${PROJECT_VERSION}), libusb-1.0-0-dev, libczmq-dev, libzmq3-dev")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Device-access library for Halvorine modules (development files)\n"
  "Headers, the static library, and the pkg-config and CMake package files for building\n"
  "programs against the halvorine library.")

include(CPack)
