# What a release ships of the build: the agent, its modules and kvcode (on POSIX also
# libKvPlatform.so and DbgHelp.dll) stripped in build*/stripped/, their debug information beside
# them in stripped/.debug/, and on POSIX the breakpad symbols that scripts/crash-report reads, in
# build/symbols/NAME/ID/NAME.sym. The IDs are the binaries' own (ELF build id), so one store
# serves the stripped and the unstripped files alike. On Windows, KvAgent.msi packs the stripped
# binaries.
set(kv_shipped KvAgent ${KV_MODULES} kvcode)
if(NOT WIN32)
  list(APPEND kv_shipped KvPlatform DbgHelp)
endif()
set(kv_shipped_files)
foreach(target ${kv_shipped})
  list(APPEND kv_shipped_files $<TARGET_FILE:${target}>)
endforeach()

if(NOT WIN32)
  # Each shipped ELF binary carries the project's version as a note, which the crash dumps show.
  configure_file(${PROJECT_SOURCE_DIR}/resources/VersionNote.cpp.in ${CMAKE_BINARY_DIR}/VersionNote.cpp @ONLY)
  foreach(target ${kv_shipped})
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/VersionNote.cpp)
  endforeach()
endif()

set(kv_ship_outputs)
if(CMAKE_OBJCOPY)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/stripped/.stamp
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/StripBinaries.sh ${CMAKE_OBJCOPY} ${CMAKE_BINARY_DIR}/stripped ${kv_shipped_files}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/stripped/.stamp
    DEPENDS ${kv_shipped} ${PROJECT_SOURCE_DIR}/cmake/StripBinaries.sh
    COMMENT "Stripping the shipped binaries, debug information kept beside them"
    VERBATIM)
  list(APPEND kv_ship_outputs ${CMAKE_BINARY_DIR}/stripped/.stamp)
endif()

if(NOT WIN32)
  if(DEFINED ENV{KV_MINIDUMP_READERS})
    set(kv_readers $ENV{KV_MINIDUMP_READERS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(kv_readers $ENV{XDG_CACHE_HOME}/kvagent/minidump-readers)
  else()
    set(kv_readers $ENV{HOME}/.cache/kvagent/minidump-readers)
  endif()
  if(EXISTS ${kv_readers}/node_modules/minidump/bin/linux-x64/dump_syms)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/symbols/.stamp
      COMMAND ${CMAKE_COMMAND} -E env KV_MINIDUMP_READERS=${kv_readers}
              ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/crash-report --store-symbols ${CMAKE_BINARY_DIR}/symbols
              ${kv_shipped_files}
      COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/symbols/.stamp
      DEPENDS ${kv_shipped} ${PROJECT_SOURCE_DIR}/scripts/crash-report
      COMMENT "Writing the breakpad symbols of the shipped binaries"
      VERBATIM)
    list(APPEND kv_ship_outputs ${CMAKE_BINARY_DIR}/symbols/.stamp)
  else()
    message(STATUS "No dump_syms in ${kv_readers} (scripts/setup installs it): build/symbols is not written")
  endif()
endif()

if(WIN32 AND CMAKE_OBJCOPY)
  find_program(KV_WIXL wixl)
  find_program(KV_MSIBUILD msibuild)
  find_program(KV_MSIINFO msiinfo)
  if(KV_WIXL AND KV_MSIBUILD AND KV_MSIINFO)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    # build-windows/KvAgent.msi from the stripped binaries, with the project's one version. The
    # modules' files are a fragment made from KV_MODULES (wixl has no <?foreach?>).
    set(kv_msi ${CMAKE_BINARY_DIR}/KvAgent.msi)
    set(kv_module_fragment ${CMAKE_BINARY_DIR}/KvModules.wxs)
    set(kv_module_files "")
    set(kv_module_refs "")
    foreach(module ${KV_MODULES})
      string(APPEND kv_module_files
        "      <Component Id=\"${module}.dll\" Guid=\"*\" Win64=\"yes\">\n"
        "        <File Id=\"${module}Dll\" Name=\"${module}.dll\" Source=\"$(var.BinDir)/${module}.dll\" KeyPath=\"yes\"/>\n"
        "      </Component>\n")
      string(APPEND kv_module_refs "      <ComponentRef Id=\"${module}.dll\"/>\n")
    endforeach()
    file(CONFIGURE OUTPUT ${kv_module_fragment} @ONLY CONTENT [[<?xml version="1.0" encoding="utf-8"?>
<!-- Generated from KV_MODULES in cmake/KvTargets.cmake: each module's DLL in AgentDir. -->
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Fragment>
    <DirectoryRef Id="AgentDir">
@kv_module_files@    </DirectoryRef>
    <ComponentGroup Id="Modules">
@kv_module_refs@    </ComponentGroup>
  </Fragment>
</Wix>
]])
    add_custom_command(
      OUTPUT ${kv_msi}
      # wixl reads File sources relative to the working directory only (it rejects absolute ones).
      COMMAND ${KV_WIXL} -a x64 -D Version=${PROJECT_VERSION} -D BinDir=stripped
              -o ${kv_msi} ${PROJECT_SOURCE_DIR}/packaging/KvAgent.wxs ${kv_module_fragment}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/SetFileVersions.py ${kv_msi} stripped
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DEPENDS ${CMAKE_BINARY_DIR}/stripped/.stamp ${PROJECT_SOURCE_DIR}/packaging/KvAgent.wxs
              ${kv_module_fragment} ${PROJECT_SOURCE_DIR}/packaging/SetFileVersions.py
      COMMENT "Building KvAgent.msi"
      VERBATIM)
    list(APPEND kv_ship_outputs ${kv_msi})
  else()
    message(STATUS "No wixl, msibuild or msiinfo (Debian packages wixl, msitools): KvAgent.msi is not built")
  endif()
endif()

add_custom_target(kv_ship ALL DEPENDS ${kv_ship_outputs})
