# Project-wide compile settings and the helpers that every CMakeLists.txt uses.

if(MSVC)
  add_compile_options(/W4)
else()
  add_compile_options(-Wall -Wextra)
endif()

if(NOT WIN32 AND NOT MSVC)
  # The breakpad dump_syms that makes the crash reports' symbols finds the functions of DWARF 4
  # units only; of DWARF 5 units it keeps the symbol table's names without files or lines.
  add_compile_options(-gdwarf-4)
endif()

if(KV_SANITIZE)
  list(JOIN KV_SANITIZE "," kv_sanitizers)
  add_compile_options(-fsanitize=${kv_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${kv_sanitizers})
endif()

if(WIN32)
  # The programs and modules need nothing that a plain Windows installation lacks.
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601)
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# The component modules the agent loads by name (components/<name>, <name>.dll): the one list that
# the build, the tests, the benchmarks and the Wine suite take them from.
set(KV_MODULES CodeLog Utility Transmit Dispatch)
# The same list for the shell scripts (build*/KvModules.sh) and as C strings for the tests.
list(JOIN KV_MODULES " " kv_module_words)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/KvModules.sh
     CONTENT "# Generated from KV_MODULES in cmake/KvTargets.cmake.\nkv_modules=\"${kv_module_words}\"\n")
list(TRANSFORM KV_MODULES PREPEND "\"" OUTPUT_VARIABLE kv_module_strings)
list(TRANSFORM kv_module_strings APPEND "\"")
list(JOIN kv_module_strings "," KV_MODULE_STRINGS)

# kv_host_sources(VARIABLE FILES...): sets VARIABLE to the FILES this host builds. The build's one
# rule for host files: a source for one host says so by its name, x_win.cpp for Windows and
# x_posix.cpp for the others, and every list names both hosts' files; a file with neither suffix
# is built everywhere.
function(kv_host_sources variable)
  if(WIN32)
    set(other posix)
  else()
    set(other win)
  endif()
  set(kept "")
  foreach(file IN LISTS ARGN)
    if(NOT file MATCHES "_${other}\\.cpp$")
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${variable} ${kept} PARENT_SCOPE)
endfunction()

# kv_version_resource(NAME FILE TYPE DESCRIPTION): writes NAME.version.rc, the version information
# of FILE (TYPE VFT_APP or VFT_DLL) from the project's version, into the current binary directory.
function(kv_version_resource name file type description)
  set(KV_VERSION_NAME ${name})
  set(KV_VERSION_FILE ${file})
  set(KV_VERSION_TYPE ${type})
  set(KV_VERSION_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/resources/Version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.version.rc @ONLY)
endfunction()

# kv_module_resources(NAME VARIABLE): sets VARIABLE to the resource script of module NAME.dll
# (its version information) on Windows, to nothing elsewhere.
function(kv_module_resources name variable)
  set(${variable} "" PARENT_SCOPE)
  if(WIN32)
    kv_version_resource(${name} ${name}.dll VFT_DLL "Velmora Agent ${name} module")
    set(KV_VERSION_NAME ${name})
    configure_file(${PROJECT_SOURCE_DIR}/resources/ModuleVersion.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
    set(${variable} ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc PARENT_SCOPE)
  endif()
endfunction()

# kv_tool_resources(NAME DESCRIPTION VARIABLE): sets VARIABLE to the resource script of the tool
# NAME.exe (its version information, which the package's File table carries) on Windows, to
# nothing elsewhere.
function(kv_tool_resources name description variable)
  set(${variable} "" PARENT_SCOPE)
  if(WIN32)
    kv_version_resource(${name} ${name}.exe VFT_APP "${description}")
    set(KV_VERSION_NAME ${name})
    configure_file(${PROJECT_SOURCE_DIR}/resources/ModuleVersion.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
    set(${variable} ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc PARENT_SCOPE)
  endif()
endfunction()

# kv_add_module(NAME SOURCES...): a component module, NAME.dll on every host, of this host's
# SOURCES (kv_host_sources).
function(kv_add_module name)
  kv_module_resources(${name} resources)
  kv_host_sources(sources ${ARGN})
  add_library(${name} MODULE ${sources} ${resources})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${name}
                                            CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE KvPlatform)
endfunction()

# kv_add_program(NAME SOURCES...): an executable entered through wWinMain, of this host's SOURCES.
function(kv_add_program name)
  kv_host_sources(sources ${ARGN})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE KvPlatformEntry KvPlatform)
endfunction()
