# The steps of cmake/icu_confusables.cmake, run at build time: AR, OBJCOPY, ICUPKG, ARCHIVE
# (libicudata.a), WORK (a scratch folder) and OUTPUT (the C++ source) are given.
file(REMOVE_RECURSE ${WORK}/scratch)
file(MAKE_DIRECTORY ${WORK}/scratch/items ${WORK}/scratch/package)
execute_process(COMMAND ${AR} t ${ARCHIVE} OUTPUT_VARIABLE members OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
# One member, icudtNNl_dat.o: its .rodata is the package, named after it.
string(REGEX MATCH "icudt[0-9]+[lb]_dat\\.o" member "${members}")
if(NOT member)
  message(FATAL_ERROR "no ICU data package in ${ARCHIVE}: ${members}")
endif()
string(REGEX REPLACE "_dat\\.o$" "" package "${member}")
string(REGEX REPLACE "[lb]$" "" entry "${package}")
execute_process(COMMAND ${AR} x ${ARCHIVE} ${member} WORKING_DIRECTORY ${WORK}/scratch
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OBJCOPY} -O binary -j .rodata ${member} ${package}.dat
                WORKING_DIRECTORY ${WORK}/scratch COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${ICUPKG} -x confusables.cfu -d items ${package}.dat
                WORKING_DIRECTORY ${WORK}/scratch COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${WORK}/scratch/items.txt "confusables.cfu\n")
execute_process(COMMAND ${ICUPKG} -s items -a items.txt new package/${package}.dat
                WORKING_DIRECTORY ${WORK}/scratch COMMAND_ERROR_IS_FATAL ANY)
# The package as a C++ array under ICU's entry point, aligned as ICU reads it.
file(READ ${WORK}/scratch/package/${package}.dat bytes HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes
       "${bytes}")
file(WRITE ${OUTPUT}.tmp
     "// Written by cmake/icu_confusables_make.cmake: ICU's data cut to confusables.cfu.\n"
     "#include <cstdint>\n\n"
     "extern \"C\" {\n"
     "extern const uint8_t ${entry}_dat[];\n"
     "alignas(16) const uint8_t ${entry}_dat[] = {\n${bytes}};\n"
     "}\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
