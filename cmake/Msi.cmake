# qel_add_msi(<target> OUTPUT <file> VERSION <a.b.c.d> SERVICE <exe target>
#             [CONSOLE <exe target> CONSOLE_ICON <.ico file>])
#
# Builds the Windows installer dist/windows/QelCorvane.wxs with wixl: the
# programs and the custom actions' DLL (qel_msi_actions, dist/windows),
# stripped, and the console's icon (Add/Remove Programs shows it) are staged
# under the names the package gives them.
#
# Windows Installer compares only the first three fields of a product version
# (at most 255.255.65535), so the version record a.b.c.d becomes the product
# version a.b.(c * 1000 + d): 1.0.0.41 is 1.0.41 and 1.0.2.7 is 1.0.2007, and
# every later record gives a later product version as long as d stays below
# 1000 (checked here). The product code is derived from the product version:
# one product per version, so a second package of the same version is never
# installed beside the first.
find_program(QEL_WIXL wixl)
if(NOT QEL_WIXL)
  message(FATAL_ERROR "wixl not found: install the Debian package wixl (./setup.sh windows does)")
endif()
set(QEL_MSI_SOURCE ${PROJECT_SOURCE_DIR}/dist/windows/QelCorvane.wxs)

function(qel_add_msi target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT;VERSION;SERVICE;CONSOLE;CONSOLE_ICON" "")
  qel_version_numbers(numbers "${arg_VERSION}")
  list(GET numbers 0 major)
  list(GET numbers 1 minor)
  list(GET numbers 2 release)
  list(GET numbers 3 build)
  math(EXPR product_build "${release} * 1000 + ${build}")
  if(major GREATER 255 OR minor GREATER 255 OR build GREATER 999 OR product_build GREATER 65535)
    message(FATAL_ERROR "qel_add_msi: version ${arg_VERSION} has no installer version "
                        "(the first two numbers at most 255, the last below 1000, third * 1000 + last at most 65535)")
  endif()
  set(product_version ${major}.${minor}.${product_build})
  string(UUID product_code NAMESPACE DB0DAAFF-D740-4935-BE0D-684E3CA7F22A NAME ${product_version} TYPE SHA1 UPPER)

  set(stage ${CMAKE_CURRENT_BINARY_DIR}/${target})
  file(MAKE_DIRECTORY ${stage})
  set(defines -D Version=${product_version} -D ProductCode=${product_code})
  set(staging COMMAND ${CMAKE_STRIP} -o ${stage}/Qel_Corvane.exe $<TARGET_FILE:${arg_SERVICE}>
              COMMAND ${CMAKE_STRIP} -o ${stage}/qel_msi_actions.dll $<TARGET_FILE:qel_msi_actions>)
  if(arg_CONSOLE)
    list(APPEND defines -D Console=yes)
    list(APPEND staging COMMAND ${CMAKE_STRIP} -o ${stage}/Qel_Command.exe $<TARGET_FILE:${arg_CONSOLE}>
                        COMMAND ${CMAKE_COMMAND} -E copy ${arg_CONSOLE_ICON} ${stage}/Qel_Command.ico)
  endif()
  add_custom_command(OUTPUT ${arg_OUTPUT}
    ${staging}
    COMMAND ${QEL_WIXL} -a x64 ${defines} -o ${arg_OUTPUT} ${QEL_MSI_SOURCE}
    WORKING_DIRECTORY ${stage}
    DEPENDS ${arg_SERVICE} ${arg_CONSOLE} ${arg_CONSOLE_ICON} qel_msi_actions ${QEL_MSI_SOURCE}
    COMMENT "Building the installer ${arg_OUTPUT} (product version ${product_version})"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
endfunction()
