# The Windows build (cmake/mingw-w64.cmake): what differs from the Linux one.

# One executable file each: the C++ runtime and the threads library linked in, so that the
# programs and the tests start without DLLs beside them.
add_link_options(-static)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# mingw-w64's GCC 12 warns falsely on a string literal + std::string (GCC bug 105329).
add_compile_options(-Wno-restrict)

# The UTF-8 code page (cmake/utf8.manifest) in every executable, tests included, so that
# they all see paths as the program does.
set(TARVIK_MANIFEST_RC ${CMAKE_BINARY_DIR}/utf8-manifest.rc)
set(TARVIK_MANIFEST_OBJ ${CMAKE_BINARY_DIR}/utf8-manifest.o)
file(WRITE ${TARVIK_MANIFEST_RC} "1 24 \"${CMAKE_CURRENT_LIST_DIR}/utf8.manifest\"\n")
execute_process(COMMAND ${CMAKE_RC_COMPILER} -O coff ${TARVIK_MANIFEST_RC} ${TARVIK_MANIFEST_OBJ}
                RESULT_VARIABLE manifest_result)
if(NOT manifest_result EQUAL 0)
  message(FATAL_ERROR "windres could not compile ${TARVIK_MANIFEST_RC}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/utf8.manifest)
add_link_options(${TARVIK_MANIFEST_OBJ})

# Tests of the program's directories register before tests/ enables testing (ui/).
if(TARVIK_BUILD_TESTS)
  enable_testing()
endif()

# GoogleTest: Debian ships its source, built here for Windows (with its own warning set).
if(TARVIK_BUILD_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The window: Qt 6 for mingw from scripts/build-qt-windows.sh (its folder), with the installed
# Linux Qt's moc, rcc and uic as its host tools.
set(TARVIK_QT_WINDOWS "" CACHE PATH "Qt 6 built for mingw-w64 (scripts/build-qt-windows.sh)")
if(TARVIK_QT_WINDOWS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TARVIK_QT_WINDOWS})
  list(APPEND CMAKE_PREFIX_PATH ${TARVIK_QT_WINDOWS})
  set(QT_HOST_PATH /usr CACHE PATH "The host Qt")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "")
  if(NOT QT_HOST_PATH_CMAKE_DIR OR NOT EXISTS ${QT_HOST_PATH_CMAKE_DIR}/Qt6HostInfo)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "" FORCE)
  endif()
endif()
