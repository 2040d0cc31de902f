# What `cmake --install` puts under the prefix, and the Debian package of the
# same tree (`cpack -G DEB` in the build directory). Included at the end of the
# top-level CMakeLists.txt, once every target exists.
include(CMakePackageConfigHelpers)

# The header states the version too; the two must not drift apart.
file(READ ${PROJECT_SOURCE_DIR}/include/cbtrain/cbtrain.h cbtrain_header)
string(REGEX MATCH "kVersionMajor = ([0-9]+);" _ "${cbtrain_header}")
set(cbtrain_header_major "${CMAKE_MATCH_1}")
string(REGEX MATCH "kVersionMinor = ([0-9]+);" _ "${cbtrain_header}")
set(cbtrain_header_minor "${CMAKE_MATCH_1}")
if(NOT "${cbtrain_header_major}.${cbtrain_header_minor}" STREQUAL "${PROJECT_VERSION}")
  message(FATAL_ERROR "include/cbtrain/cbtrain.h says version "
          "${cbtrain_header_major}.${cbtrain_header_minor}, the project ${PROJECT_VERSION}")
endif()

# Programs: every companion this tree builds.
set(cbtrain_programs cbtrain cbeval)
foreach(program cbdata cbfit)
  if(TARGET ${program})
    list(APPEND cbtrain_programs ${program})
  endif()
endforeach()
string(REPLACE ";" ", " cbtrain_program_list "${cbtrain_programs}")
install(TARGETS ${cbtrain_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Libraries and the public headers; the headers of src/ are the library's own.
install(TARGETS cbtrain_shared cbtrain_lib EXPORT cbtrainTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/cbtrain
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

# find_package(cbtrain): relocatable, the tree may be moved or unpacked anywhere.
set(cbtrain_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cbtrain)
install(EXPORT cbtrainTargets NAMESPACE cbtrain:: DESTINATION ${cbtrain_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/cbtrainConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cbtrainConfig.cmake INSTALL_DESTINATION ${cbtrain_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cbtrainConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cbtrainConfig.cmake
              ${PROJECT_BINARY_DIR}/cbtrainConfigVersion.cmake
        DESTINATION ${cbtrain_cmake_dir})

# pkg-config: the prefix is the one installed to, known only at install time
# (cpack installs to /usr whatever the build was configured with).
set(CBTRAIN_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(CBTRAIN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(CBTRAIN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/cbtrain.pc.in ${PROJECT_BINARY_DIR}/cbtrain.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/cbtrain.pc.in\"
                             \"${PROJECT_BINARY_DIR}/cbtrain.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/cbtrain.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Manual pages: whatever man/ holds.
file(GLOB cbtrain_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.1)
install(FILES ${cbtrain_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Documentation, the licence (as Debian's copyright file) and the examples: the
# shipped data sets and the project built against the installed library.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB cbtrain_doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${cbtrain_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB cbtrain_example_data CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.dat)
install(FILES ${cbtrain_example_data} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/consumer/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/consumer/main.cpp
              ${PROJECT_SOURCE_DIR}/examples/consumer/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/consumer)

# ---- Debian package: cpack -G DEB -------------------------------------------------
set(CPACK_PACKAGE_NAME cbtrain)
set(CPACK_PACKAGE_VENDOR "cbtrain developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "cbtrain trains labelled codebooks for nearest-prototype (vector-quantisation)
classifiers: per-class LBG design, then windowed or group LVQ or a rule of the
LVQ family (LVQ1, OLVQ1, GLVQ, GRLVQ, GMLVQ), bit for bit repeatable.
Programs: ${cbtrain_program_list}, with their manual pages.
The C++ library (shared and static) with its header, CMake package and
pkg-config file. The documentation with example data.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "cbtrain developers <cbtrain@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The loader cache learns of libcbtrain.so.1 on install and removal.
file(WRITE ${PROJECT_BINARY_DIR}/deb/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Dependencies are read off the built binaries, and a shlibs file written, by
# dpkg-shlibdeps (package dpkg-dev) with file(1); without them the package names
# the three libraries every g++ build needs, unversioned.
find_program(CBTRAIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(CBTRAIN_FILE_PROGRAM file)
mark_as_advanced(CBTRAIN_DPKG_SHLIBDEPS CBTRAIN_FILE_PROGRAM)
if(CBTRAIN_DPKG_SHLIBDEPS AND CBTRAIN_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
else()
  message(STATUS "cbtrain: dpkg-shlibdeps or file missing; a Debian package would depend "
                 "on libc6, libstdc++6, libgcc-s1 without versions")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
