# Hardening and reproducibility flags for every object and program of the build, set once here
# instead of per target, so that nothing installed can be built without them:
#  - position-independent code everywhere (programs are PIE, `vantle` a static PIE), so that
#    address randomisation covers the programs' own code too;
#  - stack protector, stack clash protection and control-flow protection, where the compiler
#    has them;
#  - _FORTIFY_SOURCE in optimised builds (it needs optimisation, and the sanitizers do the same
#    checks better);
#  - full RELRO with immediate binding, so that no relocation stays writable after start-up;
#  - source and build folders mapped to fixed names in debug info and macros, so that two builds
#    of one commit in two folders give the same bytes.

include(CheckCXXCompilerFlag)

# -pie is given here rather than through CMake's own PIE support, which puts it after each
# target's options and so would undo the `-static-pie` that tool/CMakeLists.txt gives vantle.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>")

foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VANTLE_HAS${flag}" has_flag)
  check_cxx_compiler_flag(${flag} ${has_flag})
  if(${has_flag})
    add_compile_options(${flag})
  endif()
endforeach()

if(NOT VANTLE_SANITIZE)
  # Some compilers predefine a level of their own; this one is the build's choice.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
endif()

add_link_options(-Wl,-z,relro,-z,now)

# The build folder may lie inside the source folder (build/ usually does), so it is mapped last:
# of the maps whose folder starts a path, the compiler applies the last one given.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
