# ICU's data for registryd, cut to the one item the spoof checker reads (confusables.cfu): the
# archive libicudata.a holds every item ICU has, 30 MB, and linking it made registryd a 32 MB
# program whose scattered reads of it cost resident memory. This takes the package out of the
# archive, keeps the item, and writes the package back as C source with ICU's own entry point
# (icuDT_dat), built into registryd in place of the archive. Sets VANTLE_ICU_DATA_SOURCE.
find_program(VANTLE_AR NAMES ${CMAKE_AR} ar REQUIRED)
find_program(VANTLE_OBJCOPY NAMES ${CMAKE_OBJCOPY} objcopy REQUIRED)
find_program(VANTLE_ICUPKG icupkg PATHS /usr/sbin REQUIRED)

set(work ${CMAKE_BINARY_DIR}/icu-data)
set(VANTLE_ICU_DATA_SOURCE ${work}/icu_confusables_dat.cpp)
add_custom_command(
  OUTPUT ${VANTLE_ICU_DATA_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DAR=${VANTLE_AR} -DOBJCOPY=${VANTLE_OBJCOPY} -DICUPKG=${VANTLE_ICUPKG}
          -DARCHIVE=${VANTLE_ICU_DATA_ARCHIVE} -DWORK=${work}
          -DOUTPUT=${VANTLE_ICU_DATA_SOURCE} -P ${CMAKE_CURRENT_LIST_DIR}/icu_confusables_make.cmake
  DEPENDS ${VANTLE_ICU_DATA_ARCHIVE} ${CMAKE_CURRENT_LIST_DIR}/icu_confusables_make.cmake
  COMMENT "Cutting ICU's data to the confusables"
  VERBATIM)
