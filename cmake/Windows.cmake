# The Windows build (cmake/mingw-w64-x86_64.cmake).
#
# The cross compiler does not search /usr/include, and adding it would pull in
# Linux headers: Asio (header only, Debian's libasio-dev) is given through a
# folder that holds links to its headers alone.
set(QEL_ASIO_LINKS ${CMAKE_BINARY_DIR}/asio-include)
if(NOT EXISTS ${QEL_ASIO_LINKS}/asio.hpp)
  if(NOT EXISTS /usr/include/asio.hpp)
    message(FATAL_ERROR "Asio not found: install libasio-dev")
  endif()
  file(MAKE_DIRECTORY ${QEL_ASIO_LINKS})
  file(CREATE_LINK /usr/include/asio.hpp ${QEL_ASIO_LINKS}/asio.hpp SYMBOLIC)
  file(CREATE_LINK /usr/include/asio ${QEL_ASIO_LINKS}/asio SYMBOLIC)
endif()
set(ASIO_INCLUDE_DIR ${QEL_ASIO_LINKS} CACHE PATH "Asio's headers" FORCE)

enable_language(RC)
# Every Windows API call names its W (UTF-16) form explicitly.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# The installer (qel_add_msi).
include(${CMAKE_CURRENT_LIST_DIR}/Msi.cmake)
