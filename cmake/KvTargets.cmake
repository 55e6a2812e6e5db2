# Project-wide compile settings and the helpers that every CMakeLists.txt uses.

if(MSVC)
  add_compile_options(/W4)
else()
  add_compile_options(-Wall -Wextra)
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

# kv_add_module(NAME SOURCES...): a component module, NAME.dll on every host.
function(kv_add_module name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".dll" OUTPUT_NAME ${name}
                                            CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE KvPlatform)
endfunction()

# kv_add_program(NAME SOURCES...): an executable entered through wWinMain.
function(kv_add_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE KvPlatformEntry KvPlatform)
endfunction()
